#pragma once

// The controls' common ground: the base control and windowed control, fonts, events and tips,
// over the backend's widgets.

#include <functional>
#include <string>
#include <vector>

#include "runtime/Component.h"

// The widget type of the backend the toolkit is built on: a Qt widget, or a window handle on
// Windows. Only the toolkit and its own tests look inside it.
#ifdef _WIN32
struct HWND__;
#else
class QWidget;
#endif

namespace quenstral {

#ifdef _WIN32
using TNativeWidget = HWND__*;
#else
using TNativeWidget = QWidget*;
#endif

// A plain notification carrying its sender (the same type as the networking components').
using TNotifyEvent = std::function<void(TComponent* sender)>;
// Asked for a tip's text as the tip is about to show: hint holds the control's Hint and may be
// changed; an empty text shows no tip.
using TShowHintEvent = std::function<void(TComponent* sender, std::string& hint)>;

class TWinControl;

// The font of a control: a list of families tried in order (the first installed one is
// used), a height in pixels and a size in points. A height in pixels wins over the size, as
// the window's layout is fixed in pixels: a text keeps its size relative to the controls
// whatever the screen's pixels per inch.
struct TFont {
  std::vector<std::string> Names;
  int Height = 0;  // pixels; 0: use Size
  int Size = 8;    // points
};

// A visible part of a window, backed by one toolkit widget that it owns. Bounds are in
// pixels, relative to the parent's client area. Changing a property while loading is kept
// and applied when loading finishes, as are the tab order and the font.
// Thread safety: main thread only.
class TControl : public TComponent {
 public:
  ~TControl() override;

  TWinControl* Parent() const noexcept { return parent_; }
  virtual void SetParent(TWinControl* parent);

  int Left() const noexcept { return left_; }
  int Top() const noexcept { return top_; }
  int Width() const noexcept { return width_; }
  int Height() const noexcept { return height_; }
  void SetLeft(int value) { SetBounds(value, top_, width_, height_); }
  void SetTop(int value) { SetBounds(left_, value, width_, height_); }
  void SetWidth(int value) { SetBounds(left_, top_, value, height_); }
  void SetHeight(int value) { SetBounds(left_, top_, width_, value); }
  virtual void SetBounds(int left, int top, int width, int height);

  const std::string& Caption() const noexcept { return caption_; }
  virtual void SetCaption(const std::string& caption);

  int TabOrder() const noexcept { return tab_order_; }
  void SetTabOrder(int value);

  bool Visible() const noexcept { return visible_; }
  void SetVisible(bool value);

  // The tip shown while the pointer rests on the control, when ShowHint is set; several lines
  // are separated by "\n". A control that does not show hints leaves the tip to its parent
  // (the pointer on a form's button shows the form's tip).
  const std::string& Hint() const noexcept { return hint_; }
  void SetHint(const std::string& hint) { hint_ = hint; }
  bool ShowHint() const noexcept { return show_hint_; }
  void SetShowHint(bool value) { show_hint_ = value; }
  // Raised each time this control's tip is about to show, so that the tip tells what holds at
  // that moment; an error that leaves the handler goes to the application's error box and no
  // tip shows.
  TShowHintEvent OnShowHint;
  // The text of the tip over this control now, as the backend shows it: this control's Hint
  // through OnShowHint when it shows hints, else its parent's tip; empty: no tip.
  std::string HintText();

  // The widget that shows this control; nullptr once a parent's destruction took it.
  TNativeWidget Widget() const noexcept { return widget_; }

 protected:
  // Takes the widget; it lives until this control or its parent widget is destroyed.
  TControl(TComponent* owner, TNativeWidget widget);

  // Shows the current bounds, caption and visibility on the widget.
  virtual void UpdateWidget();
  // Whether the widget is a stop in its window's tab order.
  virtual bool TabStop() const { return true; }

 private:
  friend class TWinControl;
  friend class TFormWidget;

  // The backend's part: ties the widget to this control (and forgets it when a parent's
  // destruction takes it), destroys it, and moves it under the parent's widget.
  void AttachWidget();
  void DestroyWidget() noexcept;
  void ReparentWidget();

  TWinControl* parent_ = nullptr;
  TNativeWidget widget_;
  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::string caption_;
  int tab_order_ = -1;
  bool visible_ = true;
  std::string hint_;
  bool show_hint_ = false;
};

// A control that holds other controls: their widgets are children of its widget, and it keeps
// their tab order and passes its font on to them.
class TWinControl : public TControl {
 public:
  ~TWinControl() override;

  const TFont& Font() const noexcept { return font_; }
  void SetFont(const TFont& font);

  int ControlCount() const noexcept { return static_cast<int>(controls_.size()); }
  TControl* Controls(int index) const;

  void Loaded() override;

 protected:
  TWinControl(TComponent* owner, TNativeWidget widget);
  // Links the widgets of the held controls in the order of their TabOrder values.
  void UpdateTabOrder();
  void ApplyFont();

 private:
  friend class TControl;

  // The backend's part: makes `stops` follow one another in that order when tabbing.
  static void LinkTabOrder(const std::vector<TControl*>& stops);

  void InsertControl(TControl* control);
  void RemoveControl(TControl* control);

  std::vector<TControl*> controls_;
  TFont font_;
};

}  // namespace quenstral
