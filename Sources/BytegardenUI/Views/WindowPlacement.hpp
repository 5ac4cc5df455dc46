#pragma once
// Where the application's other windows (settings, the preview) open and how they close: over the
// main window they belong to, whole on its screen, and gone with Escape or Ctrl+W, as on every
// Linux desktop. The window manager is asked, never forced: it may still place them otherwise.
#include <QSize>

class QWidget;

namespace bytegarden::WindowPlacement {

// The size a window that wants `wanted` gets: no larger than the available area of the screen of
// `over` (the window's own screen without it), less the frame the window manager drew around `over`.
QSize fitted(const QWidget* window, const QWidget* over, QSize wanted);

// Moves `window` so that its frame is centred over `over`'s, then wholly into the available area of
// that screen; without `over`, into the middle of the window's own screen.
void centre(QWidget* window, const QWidget* over);

// Escape and Ctrl+W close `window`, wherever its focus is.
void closeWithKeys(QWidget* window);

} // namespace bytegarden::WindowPlacement
