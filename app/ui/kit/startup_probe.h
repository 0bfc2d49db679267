#pragma once
// Marks on the way from process start to the chat list, for the start-up benchmark. Only when
// PEVRA_STARTUP_PROBE is set in the environment, the first time each mark is reached, one line
// "pevra-startup <mark>" goes to standard error; otherwise nothing happens.

class QWidget;

namespace pevra {

void startupMark(const char *mark);
// Marks `mark` at the widget's first paint.
void markFirstPaint(QWidget *widget, const char *mark);

} // namespace pevra
