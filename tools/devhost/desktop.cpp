/*
 * Turns viewers' input messages into the state of a make-believe desktop and paints that state
 * into video frames. apply() checks a message and updates pointer, buttons, texts and counters;
 * render() reads them with the elapsed time and paints back to front, ending with the pointer and
 * the optional time stamp. The canvas is kept between frames and painted again unless a caller
 * still holds the last one. The lock picture is made once in the constructor and does not depend
 * on input. There is no locking, so apply() and render() must not overlap.
 */
#include "desktop.h"

#include <QDateTime>
#include <QFont>
#include <QPainter>
#include <cmath>
#include <ctime>

using Json = nlohmann::ordered_json;

namespace {

// These limits keep the text and the click marks from growing with a long session; the newest are
// kept.
constexpr int maxTyped = 48;
constexpr int maxClicks = 8;

// A missing key and a value of another type both give nullopt, so a malformed message cannot make
// get() throw.
std::optional<QString> text(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<double> fraction(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    // Written as a negation so that NaN fails as well; both ends are allowed.
    if (!(v >= 0.0 && v <= 1.0))
        return std::nullopt;
    return v;
}

// Turns two corners given as fractions into pixels: at 1280x720, (0, 0.06) to (1, 0.90) spans y
// 43.2 to 648.
QRectF frac(QSize s, double x0, double y0, double x1, double y1)
{
    return QRectF(QPointF(x0 * s.width(), y0 * s.height()), QPointF(x1 * s.width(), y1 * s.height()));
}

} // namespace

Desktop::Desktop(QSize size, QString hostId, bool movingWindow, bool stamp)
    : m_size(size), m_hostId(std::move(hostId)), m_movingWindow(movingWindow), m_stamp(stamp)
{
    m_lockFrame = QImage(m_size, QImage::Format_RGB32);
    m_lockFrame.fill(lockColor);
    QPainter p(&m_lockFrame);
    QFont f = p.font();
    f.setPixelSize(qMax(10, m_size.height() / 20));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(m_lockFrame.rect(), Qt::AlignCenter, QStringLiteral("Waiting for access\u2026"));
}

// The picture itself is the switch: render() pans it whenever it is not null. It has four times
// the frame's pixels and takes several sines for each, so it is computed here once and not per
// frame.
void Desktop::setFullMotion(bool on)
{
    if (!on) {
        m_motionPicture = {};
        return;
    }
    // Smooth colour fields with sharp-edged shapes on them: what a codec meets in real video.
    const int w = m_size.width() * 2, h = m_size.height() * 2;
    m_motionPicture = QImage(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(m_motionPicture.scanLine(y));
        for (int x = 0; x < w; ++x) {
            // Both axes are divided by the height, which keeps the waves unstretched; one frame
            // height spans 6 radians, nearly a full wave.
            const double u = double(x) / m_size.height() * 6, v = double(y) / m_size.height() * 6;
            // A sine scaled this way stays within 0..255 and needs no clamping.
            const int r = int(127.5 + 127.5 * std::sin(u + std::sin(v * 0.7)));
            const int g = int(127.5 + 127.5 * std::sin(v * 1.3 + std::cos(u * 0.5)));
            const int b = int(127.5 + 127.5 * std::sin((u + v) * 0.8));
            line[x] = qRgb(r, g, b);
        }
    }
    QPainter p(&m_motionPicture);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(20, 20, 20), qMax(2, h / 400)));
    // For a 720 line frame h is 1440 and step 120: the first centre lies at 60 and the circles
    // have a radius of 36.
    const int step = qMax(16, h / 12);
    for (int y = step / 2, i = 0; y < h; y += step)
        for (int x = step / 2; x < w; x += step, ++i) {
            // Hue steps of 47 set neighbours apart (0, 47, 94) and, sharing no factor with 360,
            // repeat only after 360 circles.
            p.setBrush(QColor::fromHsv((i * 47) % 360, 200, 230));
            p.drawEllipse(QPointF(x, y), step * 0.3, step * 0.3);
        }
}

// Each branch checks its whole message before it changes anything, so a refused one leaves the
// state, the input count and the last viewer as they were.
bool Desktop::apply(const Json &m, const QString &fromViewer)
{
    if (!m.is_object())
        return false;
    const auto t = text(m, "t");
    if (!t)
        return false;
    if (*t == u"move") {
        const auto x = fraction(m, "x"), y = fraction(m, "y");
        if (!x || !y)
            return false;
        m_pointer = {*x, *y};
        m_pointerSeen = true;
    } else if (*t == u"down" || *t == u"up") {
        // The message's position is not read: a click mark lands at the last "move", or at the
        // centre when there was none.
        const auto btn = text(m, "btn");
        if (!btn || (*btn != u"left" && *btn != u"right"))
            return false;
        const bool down = *t == u"down";
        (*btn == u"left" ? m_left : m_right) = down;
        if (down) {
            m_clicks.append(m_pointer);
            // The ninth mark pushes out the oldest.
            if (m_clicks.size() > maxClicks)
                m_clicks.removeFirst();
        }
    } else if (*t == u"scroll") {
        const auto it = m.find("dy");
        if (it == m.end() || !it->is_number_integer())
            return false;
        ++m_scrollCount;
        // One message counts for at most 1200 either way: 5000 adds 1200.
        m_scrollTotal += qBound(-1200, it->get<int>(), 1200);
    } else if (*t == u"key") {
        const auto key = text(m, "key");
        const auto mods = m.find("mods");
        if (!key || mods == m.end() || !mods->is_array())
            return false;
        QStringList names;
        // All modifiers are read before m_lastKey is set, since one that is not a string refuses
        // the message.
        for (const auto &mod : *mods) {
            if (!mod.is_string())
                return false;
            names << QString::fromStdString(mod.get<std::string>());
        }
        // "ctrl" and "shift" with the key "t" show as ctrl+shift+t.
        m_lastKey = names.isEmpty() ? *key : names.join(u'+') + u'+' + *key;
        // Only a bare Backspace edits the text, and on an empty text chop() does nothing. Other
        // keys are just shown; text is added by "type".
        if (*key == u"Backspace" && names.isEmpty())
            m_typed.chop(1);
    } else if (*t == u"type") {
        const auto s = text(m, "text");
        if (!s || s->isEmpty())
            return false;
        m_typed += *s;
        // The end is kept: 40 characters plus 20 new ones make 60, and the first 12 go.
        if (m_typed.size() > maxTyped)
            m_typed = m_typed.right(maxTyped);
    } else if (*t == u"combo") {
        const auto name = text(m, "name");
        if (!name)
            return false;
        m_lastCombo = *name;
    } else {
        return false;
    }
    ++m_inputCount;
    m_lastViewer = fromViewer;
    return true;
}

// The returned image shares the canvas's pixels without a copy. A caller that drops it before the
// next call lets the memory be reused; one that keeps it makes that call allocate a new canvas.
QImage Desktop::render(qint64 msSinceStart) const
{
    // Still shared with an earlier frame that somebody keeps: that one stays as it is.
    if (m_canvas.isNull() || !m_canvas.isDetached())
        m_canvas = QImage(m_size, QImage::Format_RGB32);
    QImage &img = m_canvas;
    const int w = m_size.width(), h = m_size.height();
    QPainter p(&img);
    // The canvas holds the previous frame or, when new, undefined pixels, so these three bands
    // must cover all of it.
    p.fillRect(frac(m_size, 0, 0, 1, 0.06), QColor(topBandColor));
    p.fillRect(frac(m_size, 0, 0.06, 1, 0.90), QColor(backgroundColor));
    p.fillRect(frac(m_size, 0, 0.90, 1, 1), QColor(taskbarColor));

    const QRectF window = frac(m_size, 0.05, 0.12, 0.55, 0.80);
    p.fillRect(window, QColor(windowColor));
    QFont font = p.font();
    font.setPixelSize(qMax(8, h / 30));
    p.setFont(font);
    p.setPen(Qt::black);
    const auto buttons = [this] {
        QStringList b;
        if (m_left)
            b << QStringLiteral("left");
        if (m_right)
            b << QStringLiteral("right");
        return b.isEmpty() ? QStringLiteral("none") : b.join(QStringLiteral(", "));
    };
    const QStringList lines = {
        QStringLiteral("Dev host %1").arg(m_hostId),
        QStringLiteral("Pointer: %1, %2").arg(m_pointer.x(), 0, 'f', 3).arg(m_pointer.y(), 0, 'f', 3),
        QStringLiteral("Buttons down: %1").arg(buttons()),
        QStringLiteral("Typed: %1").arg(m_typed),
        QStringLiteral("Last key: %1").arg(m_lastKey),
        QStringLiteral("Last combo: %1").arg(m_lastCombo),
        QStringLiteral("Scrolls: %1 (total dy %2)").arg(m_scrollCount).arg(m_scrollTotal),
        QStringLiteral("Inputs: %1 from %2").arg(m_inputCount).arg(m_lastViewer),
    };
    // One share more than there are lines leaves half a line free above and below: 8 lines in a
    // 489.6 px window get 54.4 px each.
    const qreal lineHeight = window.height() / (lines.size() + 1);
    for (int i = 0; i < lines.size(); ++i) {
        const QRectF r(window.left() + w * 0.015, window.top() + lineHeight * (i + 0.5), window.width() - w * 0.03,
                       lineHeight);
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, lines[i]);
    }

    const QRectF taskbar = frac(m_size, 0, 0.90, 1, 1);
    p.setPen(Qt::white);
    p.drawText(taskbar.adjusted(0, 0, -w * 0.02, 0), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("%1  up %2 s")
                   .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz")))
                   .arg(double(msSinceStart) / 1000.0, 0, 'f', 1));
    const double phase = double(msSinceStart % 3000) / 3000.0;
    const qreal side = taskbar.height() * 0.6;
    // Subtracting phase * side starts the left edge at 0.02 of the width and brings the right edge
    // to 0.60. At 1280x720 and 1500 ms the phase is 0.5, the side 43.2 and x is 396.8 - 21.6 =
    // 375.2.
    p.fillRect(QRectF(w * (0.02 + 0.58 * phase) - (phase * side), taskbar.center().y() - side / 2, side, side),
               QColor(sliderColor));

    if (!m_motionPicture.isNull()) {
        // Panned along an ellipse, some 6 px a frame at 720p, never still.
        const double t = double(msSinceStart % 10000) / 10000.0 * 2 * M_PI;
        // The origin stays within 0.05..0.95 of the frame size, so the part cut out ends by 1.95
        // widths and 1.85 heights, inside the doubled picture.
        const QPoint from(int(w * (0.5 + 0.45 * std::sin(t))), int(h * (0.5 + 0.45 * std::cos(t))));
        p.drawImage(QRect(0, 0, w, int(h * 0.90)), m_motionPicture, QRect(from, QSize(w, int(h * 0.90))));
    }

    if (m_movingWindow) {
        // A document window gliding over the desktop (a figure of eight every 8 s), as when
        // somebody drags a window around.
        const double t = double(msSinceStart % 8000) / 8000.0 * 2 * M_PI;
        const QSizeF ws(w * 0.32, h * 0.36);
        // The doubled angle gives two vertical swings for each horizontal one. With its size the
        // window spans 0.04..0.96 across and 0.08..0.88 down, clear of the top band and the
        // taskbar.
        const QPointF c(w * (0.5 + 0.3 * std::sin(t)), h * (0.48 + 0.22 * std::sin(2 * t)));
        const QRectF win(c - QPointF(ws.width() / 2, ws.height() / 2), ws);
        p.fillRect(win.adjusted(4, 4, 4, 4), QColor(10, 30, 50));
        p.fillRect(win, QColor(250, 250, 245));
        const QRectF title(win.topLeft(), QSizeF(win.width(), h * 0.035));
        p.fillRect(title, QColor(70, 110, 190));
        p.setPen(Qt::white);
        p.drawText(title.adjusted(w * 0.01, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("notes.txt"));
        p.setPen(QColor(30, 30, 30));
        const qreal line = h * 0.03;
        for (int i = 0; i < 8; ++i) {
            const QRectF r(win.left() + w * 0.01, title.bottom() + line * (i + 0.3), win.width() - w * 0.02, line);
            p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
                QStringLiteral("%1  The quick brown fox jumps over the lazy dog %2").arg(i + 1).arg(msSinceStart / 1000));
        }
    }

    // Switched on only now, so the flat fills above are drawn without blended edges.
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 220, 0), 2));
    for (const QPointF &c : m_clicks)
        p.drawEllipse(QPointF(c.x() * w, c.y() * h), 16, 16);
    if (m_pointerSeen) {
        const QPointF at(m_pointer.x() * w, m_pointer.y() * h);
        // A 6 px pen on radius 9 covers 6 to 12 px; the dot of radius 4 leaves a gap inside it.
        p.setPen(QPen(QColor(pointerColor), 6));
        p.drawEllipse(at, 9, 9);
        p.setPen(Qt::NoPen);
        // With both buttons down the left one's red wins.
        p.setBrush(m_left ? QColor(Qt::red) : m_right ? QColor(Qt::green) : QColor(Qt::white));
        p.drawEllipse(at, 4, 4);
    }
    // Must end before drawStamp opens its own painter, as an image takes one active painter at a
    // time.
    p.end();
    // Drawn last so that no mark or pointer covers it; the clock is read after the scene is
    // painted.
    if (m_stamp) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        drawStamp(&img, quint64(now.tv_sec) * 1000000u + quint64(now.tv_nsec) / 1000u);
    }
    return img;
}

// For 0x0102030405 the bytes 5, 4, 3, 2 and 1 combine to 1.
quint8 Desktop::stampCheck(quint64 value40)
{
    quint8 check = 0;
    for (int i = 0; i < 5; ++i)
        check ^= quint8(value40 >> (8 * i));
    return check;
}

void Desktop::drawStamp(QImage *image, quint64 monotonicUs)
{
    // Keeps 40 bits, so the stamp wraps after about 12.7 days and differences must be taken modulo
    // 2^40.
    const quint64 value = monotonicUs & ((quint64(1) << 40) - 1);
    const quint64 word = (value << 8) | stampCheck(value);
    // At 720 lines a block is 16 px and the 50 blocks take 800 px; a narrower image would lose the
    // end of the row.
    const int block = stampBlock(image->height());
    QPainter p(image);
    auto put = [&](int index, bool white) {
        p.fillRect(index * block, 0, block, block, white ? Qt::white : Qt::black);
    };
    put(0, true);
    // Bit 0 shifts by 47 and so puts the highest bit of the value first; the check's lowest bit
    // comes last.
    for (int bit = 0; bit < stampBits; ++bit)
        put(1 + bit, (word >> (stampBits - 1 - bit)) & 1);
    put(1 + stampBits, false);
}
