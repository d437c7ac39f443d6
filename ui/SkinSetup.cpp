/*
 * Hands the built-in style sheet resource to the kit's skin loader for the application.
 */
#include "ui/SkinSetup.h"

#include "ui/kit/Skin.h"

#include <QApplication>

namespace dlm::ui {

bool SetupSkin(QApplication& application)
{
    return kit::ApplySkin(application, QStringLiteral(":/skin/NormalZumiFrame.qss"));
}

} // namespace dlm::ui
