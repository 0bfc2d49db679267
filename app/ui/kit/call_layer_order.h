#pragma once
// Which layers lie above the call layer: only those marked here (the question that ends a
// call); the application's root keeps them on top and every other layer below the call layer.

class QObject;
class QWidget;

namespace pevra {

void keepAboveCallLayer(QWidget *layer);
[[nodiscard]] bool keepsAboveCallLayer(const QObject *object);

} // namespace pevra
