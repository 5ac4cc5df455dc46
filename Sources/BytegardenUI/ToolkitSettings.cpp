#include "BytegardenUI/ToolkitSettings.hpp"

#include "Platform/ProtectedFiles.hpp"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>

namespace bytegarden::ToolkitSettings {

namespace {

// The toolkit's own organization, whose file its dialogs read and write.
const QString toolkitFile = QStringLiteral("QtProject.conf");

// Whether the toolkit's settings in `folder`, or the lock it takes beside them, are one of the
// database's files under another name.
bool isTheDatabase(const QString& folder) {
    for (const QString& name : {toolkitFile, toolkitFile + QStringLiteral(".lock")}) {
        const std::filesystem::path path(QFile::encodeName(QDir(folder).filePath(name)).toStdString());
        if (ProtectedFiles::isProtected(path)) return true;
    }
    return false;
}

void settingsIn(const QString& folder) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

} // namespace

void keepOffTheDatabase() {
    const QString usual = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!isTheDatabase(usual)) {
        settingsIn(usual);
        return;
    }
    const QString own = QDir(usual).filePath(QStringLiteral("Bytegarden"));
    if (!isTheDatabase(own) && QDir().mkpath(own)) {
        settingsIn(own);
        return;
    }
    // Both taken: a private folder of this run's, whose settings go with it.
    static QTemporaryDir* const spare = new QTemporaryDir;
    settingsIn(spare->path());
}

} // namespace bytegarden::ToolkitSettings
