#pragma once

#include <QComboBox>

namespace tavorel::gui {

// The profile drop-down. Changing profile drops unsaved edits and rewrites the settings file, so
// only a deliberate choice changes it: picking from the open list, or the arrow keys while it has
// focus. A mouse wheel passing over it goes to the window, and typed letters do not search it.
class ProfileSelector : public QComboBox {
  public:
    explicit ProfileSelector(QWidget* parent) : QComboBox(parent) {}

  protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace tavorel::gui
