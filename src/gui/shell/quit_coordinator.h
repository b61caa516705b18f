#pragma once

#include <QObject>
#include <functional>

class KestroveViewerAppState;

// Ends the program when it is asked to, by a signal or by closing the window: an open session
// says goodbye to its host and its pipeline is released first. A second request ends the
// process at once; one bound covers the whole quit, longer than a disposal's worst case (three
// channel closes and the socket's, 2 s each, and the pipeline's), so that only a hang is cut short.
class QuitCoordinator : public QObject {
    Q_OBJECT
public:
    static constexpr int limitMs = 15000;

    // `findShell` gives the shell whose session is ended, or null when there is none.
    explicit QuitCoordinator(std::function<KestroveViewerAppState *()> findShell, QObject *parent = nullptr);

    void requestQuit();

private:
    std::function<KestroveViewerAppState *()> m_findShell;
    bool m_ending = false;
};
