#pragma once
// Names of the toolkit's own controls where it would give them none, or their value for a name.
#include <QString>

class QLineEdit;

namespace bytegarden {

// A drop-down list is named by its accessible name, its chosen entry being its value; the toolkit
// names it by the chosen entry on Linux. Once is enough; again does nothing.
void installControlNames();

// Names the clear button that `field` shows while it holds text (QLineEdit::setClearButtonEnabled).
void nameClearButton(QLineEdit* field, const QString& name);

} // namespace bytegarden
