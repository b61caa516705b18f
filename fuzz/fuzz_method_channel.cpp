// Calls that arrive on the key hook's method channel: the method name and any argument
// value, decoded from the input by a small tagged format, go to the app's handler
// (KeyCapture) as the native side would send them.

#include "fuzz_common.h"
#include "input/key_capture.h"
#include "input/method_channel.h"

#include <QVariantMap>
#include <algorithm>
#include <cstring>

namespace {

// Turns the input into a series of method calls. Reader hands out bytes front to back, value()
// builds an argument from them, and the entry point sends each call and counts the replies still
// due. Reading past the end gives zeros or shorter data instead of failing, so any input decodes
// to something.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return more() ? data[at++] : 0; }
    QByteArray take(size_t n)
    {
        // `at` never passes `size`, so the subtraction can't wrap; near the end the result is just
        // shorter than asked.
        n = std::min(n, size - at);
        QByteArray out(reinterpret_cast<const char *>(data + at), qsizetype(n));
        at += n;
        return out;
    }
    template <typename T>
    T number()
    {
        T v{};
        const QByteArray raw = take(sizeof(T));
        // With too few bytes left, the rest of `v` keeps the zeros from its initialization.
        std::memcpy(&v, raw.constData(), size_t(raw.size()));
        return v;
    }
    QString text() { return QString::fromUtf8(take(byte() % 32)); }
};

QVariant value(Reader &r, int depth)
{
    static const char *keys[] = {"kind", "vk", "shift", "ctrl", "alt", "down", "up"};
    switch (r.byte() % 11) {
    case 0: return QVariant();
    case 1: return QVariant(bool(r.byte() & 1));
    case 2: return QVariant(r.number<int>());
    case 3: return QVariant(r.number<qint64>());
    case 4: return QVariant(r.number<quint64>());
    case 5: return QVariant(r.number<double>());
    case 6: return QVariant(r.text());
    case 7: {
        QVariantMap map;
        const int n = r.byte() % 8;
        for (int i = 0; i < n && r.more(); ++i) {
            const uint8_t k = r.byte();
            // A set high bit takes free text as the key; otherwise the byte picks a listed name,
            // e.g. 0x08 gives 8 % 7 = 1, "vk".
            const QString key = k & 0x80 ? r.text() : QString::fromLatin1(keys[k % 7]);
            // Containers at depth 4 get only null elements, which bounds the recursion however
            // long the input is.
            map.insert(key, depth < 4 ? value(r, depth + 1) : QVariant());
        }
        return map;
    }
    case 8: {
        QVariantList list;
        const int n = r.byte() % 4;
        for (int i = 0; i < n && r.more(); ++i)
            list << (depth < 4 ? value(r, depth + 1) : QVariant());
        return list;
    }
    case 9: return QVariant(r.take(r.byte() % 16));
    default: return QVariant(float(r.number<float>()));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrove::fuzz::initApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrove;
    Reader r{data, size};
    int reports = 0;
    KeyCapture capture([&](const QString &, int, bool, bool, bool) { ++reports; });
    int pending = 0;
    while (r.more()) {
        // Each round consumes at least this byte, so the loop ends with the input.
        const uint8_t pick = r.byte();
        const QString method = pick % 4 == 0 ? r.text() : QStringLiteral("sysKey");
        const QVariant argument = value(r, 0);
        ++pending;
        MethodChannel(keyHookChannelName, ChannelSide::Native).send(method, argument, [&](const MethodResult &) {
            --pending;
        });
    }
    // The result is ignored: a call still unanswered after the default 2 s doesn't count as a
    // finding.
    kestrove::fuzz::spinUntil([&] { return pending == 0; });
    return 0;
}
