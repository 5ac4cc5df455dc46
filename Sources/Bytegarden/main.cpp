#include "BytegardenUI/AppModel.hpp"
#include "BytegardenUI/AppServices.hpp"
#include "BytegardenUI/BytegardenApp.hpp"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Bytegarden"));
    QApplication::setApplicationVersion(QString::fromLatin1(bytegarden::AppServices::appVersion));
    QApplication::setDesktopFileName(QStringLiteral("bytegarden"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows what uses disk space and helps free it safely."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("A folder or volume to scan."),
                                 QStringLiteral("[folder]"));
    parser.process(app);

    std::unique_ptr<bytegarden::AppModel> model;
    try {
        model = bytegarden::BytegardenApp::makeModel();
    } catch (const std::exception& error) {
        // Not even an in-memory database: nothing can work, so stop before any window shows.
        std::fprintf(stderr, "Bytegarden cannot start: %s\n", error.what());
        return 1;
    }

    bytegarden::BytegardenApp bytegarden(std::move(model));
    bytegarden.showMainWindow();
    // Folders handed over at launch, as if opened with the application once the window is up.
    QStringList folders = parser.positionalArguments();
    if (!folders.isEmpty()) QTimer::singleShot(0, &bytegarden, [&bytegarden, folders] { bytegarden.open(folders); });
    return app.exec();
}
