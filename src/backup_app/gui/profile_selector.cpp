#include "backup_app/gui/profile_selector.h"

#include <QKeyEvent>
#include <QWheelEvent>

namespace tavorel::gui {

void ProfileSelector::wheelEvent(QWheelEvent* event) {
    event->ignore();
}

void ProfileSelector::keyPressEvent(QKeyEvent* event) {
    // Space opens the list; any other key that types a character would jump to a profile by name.
    const QString text = event->text();
    const bool types =
        !text.isEmpty() && text.at(0).isPrint() &&
        !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (types && event->key() != Qt::Key_Space) {
        event->ignore();
        return;
    }
    QComboBox::keyPressEvent(event);
}

}  // namespace tavorel::gui
