// What both program windows set up the same way: where each opens on the
// screen, the buffer size's meaning next to its slider, and the folder files
// go to when none is chosen.
#pragma once

#include <QString>
#include <cstdint>

class QLabel;
class QSlider;
class QWidget;

namespace qvt {

/// Which of the two programs a window belongs to.
enum class TProgramSide { Server, Client };

/// Places the window so that the two programs started together stand side
/// by side when the screen is wide enough for both, else the server in the
/// upper left corner and the client in the lower right, overlapping as little
/// as the screen allows.
void PlaceProgramWindow(QWidget& aWindow, TProgramSide aSide);

/// Keeps `aLabel` telling what the slider's value sends, also while it is
/// dragged; `aLargest`: the largest fragment the Files component sends.
void ShowBufferSize(QSlider& aSlider, QLabel& aLabel, std::int64_t aLargest);

/// The folder received files go to when the save folder box is empty: the
/// current folder, as an absolute path with a trailing separator.
[[nodiscard]] QString CurrentFolder();

}  // namespace qvt
