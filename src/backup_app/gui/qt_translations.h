#pragma once

#include <filesystem>

class QCoreApplication;

namespace tavorel::gui {

// Qt's own texts (file choosers, standard buttons) in Brazilian Portuguese, like the rest of the
// window: the translation beside the program (Windows: translations/qtbase_pt_BR.qm) or Qt's own.
// Returns false when neither is installed; the window then shows Qt's texts in English.
bool load_qt_translations(QCoreApplication& app, const std::filesystem::path& program_dir);

}  // namespace tavorel::gui
