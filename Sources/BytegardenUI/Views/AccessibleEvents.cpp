/*
 * Lets assistive technology hear of changes to names, texts and descriptions, and gives widgets
 * and menu items elements with a chosen role or description. The setters change the widget first
 * and then post an event, and stay silent when nothing changed. setAccessibleRole and
 * describeMenuItem install a factory and mark the object with a dynamic property; the factory
 * reads that mark when Qt asks for an element.
 */
#include "BytegardenUI/Views/AccessibleEvents.hpp"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QVariant>
#include <QWidget>

namespace bytegarden {

namespace {

constexpr const char* roleProperty = "bytegardenAccessibleRole";
constexpr const char* describedProperty = "bytegardenDescribedItem";

// A menu item as Qt's own reads it, with its description besides: Qt's leaves the description
// out, and its tooltip is not heard.
class DescribedMenuItem final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    explicit DescribedMenuItem(QAction* action) : action_(action) {}

    // Needs both a living action and a menu that holds it, as the position and the parent come
    // from the menu.
    bool isValid() const override { return action_ && menu(); }
    QObject* object() const override { return action_; }
    QWindow* window() const override { return menu() ? menu()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(menu()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (!action_) return {};
        if (t == QAccessible::Name) return strippedText();
        // Read from the status tip, which describeMenuItem fills; other kinds of text, such as
        // values or help, come back empty.
        if (t == QAccessible::Description) return action_->statusTip();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        QMenu* shown = menu();
        if (!shown || !action_) return {};
        const QRect local = shown->actionGeometry(action_);
        // actionGeometry is relative to the menu, so just the corner is mapped and the size stays:
        // an item at (0, 30) in a menu at (100, 200) lies at (100, 230).
        return QRect(shown->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override {
        return action_ && action_->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
    }
    QAccessible::State state() const override {
        QAccessible::State state;
        if (!action_) return state;
        state.disabled = !action_->isEnabled();
        state.invisible = !action_->isVisible();
        state.focusable = true;
        // The menu's active action is the highlighted one, reached by key or pointer, so it counts
        // as both focused and hot-tracked.
        if (QMenu* shown = menu(); shown && shown->activeAction() == action_) state.focused = state.hotTracked = true;
        if (action_->isCheckable()) {
            state.checkable = true;
            state.checked = action_->isChecked();
        }
        return state;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast matters because the result is a void pointer: it has to point at the action
        // part of this object, which is not where the object begins.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override {
        return action_ && action_->isEnabled() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& name) override {
        // Checked again here, as the action may have been disabled since its names were read.
        if (action_ && action_->isEnabled() && name == pressAction()) action_->trigger();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QMenu* menu() const {
        if (!action_) return nullptr;
        // An action can also sit in toolbars or buttons, which the cast skips. If several menus
        // hold it, the first one found counts.
        for (QObject* owner : action_->associatedObjects())
            if (auto* shown = qobject_cast<QMenu*>(owner)) return shown;
        return nullptr;
    }
    // The text without its mnemonic marks: "&&" is a written "&".
    QString strippedText() const {
        const QString text = action_->text();
        QString out;
        for (qsizetype i = 0; i < text.size(); ++i) {
            // Skips the mark and copies what follows: "Save && &Close" becomes "Save & Close". A
            // single "&" at the very end has nothing to mark and is kept.
            if (text[i] == u'&' && i + 1 < text.size()) ++i;
            out += text[i];
        }
        return out;
    }

    // Turns null when the action is destroyed, so an element still held elsewhere answers with
    // empty values.
    QPointer<QAction> action_;
};

QAccessible::UpdateHandler installedHandler() {
    // Qt lends no other way to read it: taken out and put back at once, on the GUI thread.
    QAccessible::UpdateHandler handler = QAccessible::installUpdateHandler(nullptr);
    QAccessible::installUpdateHandler(handler);
    return handler;
}

// The class name is ignored and the marks decide. Returning null leaves the object to Qt's other
// factories, so unmarked widgets keep their usual elements.
QAccessibleInterface* roleFactory(const QString&, QObject* object) {
    if (auto* action = qobject_cast<QAction*>(object); action && action->property(describedProperty).toBool())
        return new DescribedMenuItem(action);
    if (!object || !object->isWidgetType()) return nullptr;
    const QVariant role = object->property(roleProperty);
    if (!role.isValid()) return nullptr;
    // The role is fixed when the element is made, so a later change of the property does not reach
    // it; setAccessibleRole discards the old element for that reason.
    return new QAccessibleWidget(static_cast<QWidget*>(object), static_cast<QAccessible::Role>(role.toInt()));
}

} // namespace

void postAccessibleEvent(QAccessibleEvent& event) {
    // Once active, Qt hands the event to the bridge, or to the installed handler in its place.
    if (QAccessible::isActive()) {
        QAccessible::updateAccessibility(&event);
        return;
    }
    // With accessibility inactive the handler is called directly, and without a handler the event
    // is dropped. The return above keeps a handler from hearing one event twice.
    if (auto handler = installedHandler()) handler(&event);
}

void postAccessibleEvent(QObject* object, QAccessible::Event type) {
    // The event lives just for this call, so a handler must not keep its address.
    QAccessibleEvent event(object, type);
    postAccessibleEvent(event);
}

// Tests the same two conditions as postAccessibleEvent, so it is false exactly when a posted event
// would be dropped.
bool accessibleEventsHeard() { return QAccessible::isActive() || installedHandler() != nullptr; }

void setSpokenText(QAbstractButton* button, const QString& text) {
    if (button->text() == text) return;
    button->setText(text);
    // An explicit accessible name is read in place of the text. With the name "Close", a text
    // going from "X" to "Y" changes nothing that is heard, so no event is posted.
    if (button->accessibleName().isEmpty()) postAccessibleEvent(button, QAccessible::NameChanged);
}

void setSpokenText(QLabel* label, const QString& text) {
    if (label->text() == text) return;
    label->setText(text);
    // Posted after setText, so a listener that asks for the name in response gets the new text.
    if (label->accessibleName().isEmpty()) postAccessibleEvent(label, QAccessible::NameChanged);
}

void setSpokenName(QWidget* widget, const QString& name) {
    // Lets callers set the name on every refresh without the same name being announced again.
    if (widget->accessibleName() == name) return;
    widget->setAccessibleName(name);
    postAccessibleEvent(widget, QAccessible::NameChanged);
}

void setSpokenDescription(QWidget* widget, const QString& description) {
    if (widget->accessibleDescription() == description) return;
    widget->setAccessibleDescription(description);
    postAccessibleEvent(widget, QAccessible::DescriptionChanged);
}

static void installRoleFactory() {
    // A static local runs its initializer once, so repeated calls do not register the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    (void)installed;
}

void setAccessibleRole(QWidget* widget, QAccessible::Role role) {
    installRoleFactory();
    // Must precede the query below, which may create the element: a new one then has this role
    // already and stays, while an older one with another role is deleted.
    widget->setProperty(roleProperty, static_cast<int>(role));
    // A name set before (a change of it is an event, which asks for the element) left an element of
    // the old role behind: it goes, and the next ask makes one of this role.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget); made && made->role() != role)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void describeMenuItem(QAction* action, const QString& description) {
    installRoleFactory();
    action->setToolTip(description);
    // The status tip is what the element reports as its description; the tooltip is for the eye.
    action->setStatusTip(description);
    action->setProperty(describedProperty, true);
}

} // namespace bytegarden
