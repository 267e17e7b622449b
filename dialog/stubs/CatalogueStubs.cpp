#include "dialog/ProgramDialog.h"

void ProgramDialog::fetchLatestFile() {}
void ProgramDialog::ProgramTargetComboBoxListener::comboBoxChanged (juce::ComboBox*) {}
