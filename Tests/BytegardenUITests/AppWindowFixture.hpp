#pragma once
// The whole application over a tree the test fills: the one model on a real database, the main
// window with its menu commands, as a user starts it.
#include "BytegardenUI/AppCommands.hpp"
#include "BytegardenUI/BytegardenApp.hpp"
#include "BytegardenUI/Views/ContentView.hpp"
#include "BytegardenUITests/ModelTestSupport.hpp"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>

#include <memory>
#include <string>

namespace bytegarden::testing {

// The events the last step queued handled, and those they queued in turn.
inline void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// A control as a failed focus check names it: its class, object name and text or accessible name.
inline QString describeWidget(const QWidget* widget) {
    if (!widget) return QStringLiteral("(nothing)");
    QString text = QString::fromUtf8(widget->metaObject()->className());
    if (!widget->objectName().isEmpty()) text += " " + widget->objectName();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget); button && !button->text().isEmpty())
        text += " \"" + button->text() + "\"";
    else if (!widget->accessibleName().isEmpty())
        text += " \"" + widget->accessibleName() + "\"";
    return text;
}

class AppWindowFixture : public ModelFixture {
protected:
    // Starts the application on the fixture's database and shows its window.
    void startApp() {
        app_ = std::make_unique<BytegardenApp>(makeModel());
        window().resize(1400, 900);
        window().show();
    }
    void TearDown() override {
        // The screens the window replaced are deleted later, by the event loop; they read the
        // model, so they go before it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ModelFixture::TearDown();
    }

    AppModel& appModel() { return app_->model(); }
    ContentView& window() { return app_->mainWindow(); }
    AppCommands& commands() { return app_->commands(); }

    // The child of the shown folder with that name, or null.
    const FileNode* child(const std::string& name) {
        if (!appModel().explore()) return nullptr;
        for (const FileNode& node : appModel().explore()->children())
            if (node.displayName == name) return &node;
        return nullptr;
    }

    std::unique_ptr<BytegardenApp> app_;
};

// The application over a real scan of a small tree that gives every screen something to show.
class ScannedAppWindowFixture : public AppWindowFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        writeFile("project/node_modules/pkg/index.js", 4000);
        writeFile("project/notes.txt", 300);
        writeFile("Media/film.mov", 2'000'000);
        writeFile("Media/clip.mov", 900'000);
        writeFile("Downloads/setup.iso", 1'500'000);
        writeFile(".cache/thumbnails/a.png", 9000);
        writeProgram("opt/tool/bin/tool", 3000);
        startApp();
        window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        appModel().startScan(tree());
        ASSERT_TRUE(waitFor([&] { return !appModel().scan() && appModel().explore().has_value(); },
                            std::chrono::seconds(60)));
        settle();
    }
};

} // namespace bytegarden::testing
