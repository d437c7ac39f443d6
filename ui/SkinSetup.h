// Applies the program's skin (resource skin/NormalZumiFrame.qss) to the
// process; run once before the main window is created.
#pragma once

class QApplication;

namespace dlm::ui {

// False when the skin resource is missing: the windows keep the system look.
bool SetupSkin(QApplication& application);

} // namespace dlm::ui
