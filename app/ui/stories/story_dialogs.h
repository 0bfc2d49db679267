#pragma once
// The composer, the activity dialog and the hidden authors: layers inside the main window.

#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace pevra {

class PevraController;

// A new story, or the settings of `existing`; onClosed runs when the layer goes.
void composeStory(QWidget *anchor, PevraController *controller, std::optional<QJsonObject> existing = std::nullopt,
                  std::function<void()> onClosed = {});
void showStoryActivity(QWidget *anchor, PevraController *controller, const QString &storyId,
                       std::function<void()> onClosed = {});
void showHiddenStories(QWidget *anchor, PevraController *controller);

} // namespace pevra
