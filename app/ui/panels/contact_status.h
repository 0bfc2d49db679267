#pragma once
// Blocking and removing a contact after a confirmation, and the list of blocked people.

#include "core/model/person.h"

class QWidget;

namespace pevra {

class AvatarImages;
class PevraController;

// The contact-removal address: the id is one percent-encoded path segment.
[[nodiscard]] QString contactPath(const QString &userId);

// Confirms, then blocks the person (block) or removes them from the contacts; failures go to
// the controller's report.
void changeContactStatus(QWidget *anchor, PevraController *controller, const Person &person, bool block);

// Loads the blocked people and shows them with "Разблокировать".
void showBlockedPeople(QWidget *anchor, PevraController *controller, AvatarImages *images);

} // namespace pevra
