#pragma once

class QObject;

// Ends the application's event loop on SIGTERM (the session logging out), SIGINT (Ctrl+C in the terminal
// that started it) and SIGHUP (that terminal closing), so that main() returns and everything is torn down
// as on Exit: the receiving end removes its socket file. The handler only writes a byte to a pipe; a
// socket notifier on the GUI thread reads it and quits, as Qt's notes on Unix signals advise. A signal
// mask would be inherited by every program the window starts, so none is used.
void quitOnTerminationSignals(QObject *parent);
