// The box that puts one of the flow's questions to the customer: opened
// with open(), never exec(), so nothing waits in a nested loop; the answer
// goes back when the box closes.
#pragma once

#include "run/OrderQuestion.h"

#include <functional>

class QMessageBox;
class QWidget;

namespace dlm::ui {

// Opens the box of `question` over `parent`; `answered` gets the button
// pressed (or the safe answer when the box is closed otherwise). The box
// deletes itself once closed.
QMessageBox* OpenQuestionBox(QWidget* parent, const run::SQuestion& question,
                             std::function<void(run::Answer)> answered);

} // namespace dlm::ui
