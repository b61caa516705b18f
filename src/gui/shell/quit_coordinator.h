#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class KestroveViewerAppState;

// Ends the program when it is asked to, by a signal or by closing the window: an open session
// says goodbye to its host and its pipeline is released first. A second request, or the bound
// on the whole quit, ends it without waiting any longer; but never with a pipeline still
// running, whose network threads would meet the process's exit-time cleanup: what a disposal
// still holds is stopped first. The bound is longer than a disposal's worst case (three channel
// closes and the socket's, 2 s each, and the pipeline's), so that only a hang is cut short.
class QuitCoordinator : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultLimitMs = 15000;
    using Exit = std::function<void(int code)>;

    // `findShell` gives the shell whose session is ended, or null when there is none; `exit`
    // ends the event loop (QCoreApplication::exit unless a test watches it).
    explicit QuitCoordinator(std::function<KestroveViewerAppState *()> findShell, Exit exit = {},
                             int limitMs = defaultLimitMs, QObject *parent = nullptr);

    void requestQuit();
    bool ending() const { return m_ending; }

private:
    void finish();

    std::function<KestroveViewerAppState *()> m_findShell;
    Exit m_exit;
    QTimer m_bound;
    bool m_ending = false;
    bool m_finished = false;
};
