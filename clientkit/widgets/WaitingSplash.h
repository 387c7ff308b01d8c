// The waiting window shown while the signing service works: a frameless tool window with the
// animated picture, on the GUI thread. Start, show and close may be called from any thread; they
// are queued to the GUI thread in call order. Starting a running splash keeps the one splash.
#pragma once

class QDialog;

namespace clientkit {

// true: creates the splash, hidden until shown (nothing when one runs); false: closes it.
void StartWaitingSplash(bool start);
// Shows or hides the running splash; nothing when none runs.
void ShowWaitingSplash(bool show);
// The running splash, for its own code and tests on the GUI thread; null when none runs.
QDialog* WaitingSplashWindow();
class CPictureEx;
CPictureEx* WaitingSplashPicture();

}  // namespace clientkit
