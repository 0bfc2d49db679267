#pragma once

class QCoreApplication;

namespace pevra {

// Qt's own texts (file dialogs, standard buttons, the text fields' menus) in Russian, as the rest
// of the interface is, whatever the system's language. Returns false when Qt's translations
// are not installed; the texts then stay in English.
bool installQtTranslations(QCoreApplication &app);

} // namespace pevra
