#include "BytegardenUI/QuickLookController.hpp"

#include "BytegardenUI/ImageDecoding.hpp"
#include "BytegardenUI/Theme/Symbols.hpp"
#include "BytegardenUI/Theme/TextStyles.hpp"
#include "BytegardenUI/Theme/Theme.hpp"
#include "BytegardenUI/Views/ScreenText.hpp"
#include "BytegardenUI/Views/WindowPlacement.hpp"
#include "Platform/ForeignFiles.hpp"
#include "Presentation/Format.hpp"
#include "Scan/DirectoryReader.hpp"

#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDateTime>
#include <QFile>
#include <QFontDatabase>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStackedLayout>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

namespace bytegarden {

// Paints an image as large as fits, keeping its proportions and never enlarging it.
class FittedImage : public QWidget {
public:
    using QWidget::QWidget;
    void setImage(const QImage& image) {
        image_ = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QSizeF size = image_.size();
        QSizeF room = rect().size();
        if (size.width() > room.width() || size.height() > room.height()) size.scale(room, Qt::KeepAspectRatio);
        QRectF target(QPointF((room.width() - size.width()) / 2, (room.height() - size.height()) / 2), size);
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image_);
    }

private:
    QImage image_;
};

namespace {
// Text when it holds no NUL byte and is valid UTF-8, allowing a character cut at the end.
std::optional<QString> textOf(QByteArray head, bool cut) {
    if (head.contains('\0')) return std::nullopt;
    if (cut) {
        // Drop a trailing partial sequence: at most three continuation bytes after a lead byte.
        qsizetype end = head.size();
        for (qsizetype back = 1; back <= 3 && end - back >= 0; ++back) {
            unsigned char c = static_cast<unsigned char>(head[end - back]);
            if ((c & 0xC0) == 0x80) continue;
            int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back) head.truncate(end - back);
            break;
        }
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(head);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

FileKind kindOf(const std::string& path, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return DirectoryReader::isPackage(path) ? FileKind::package : FileKind::directory;
    if (S_ISREG(info.st_mode)) return FileKind::regular;
    if (S_ISLNK(info.st_mode)) return FileKind::symlink;
    return FileKind::special;
}
} // namespace

PreviewWindow::PreviewWindow(QWidget* parent)
    : QWidget(parent, Qt::Window), pages_(new QStackedLayout), imageView_(new FittedImage),
      textView_(new QPlainTextEdit), factsPage_(new QWidget), factsIcon_(new QLabel), factsName_(new QLabel),
      factsLines_(new QLabel) {
    setObjectName(QStringLiteral("quickLookPreview"));
    resize(preferredSize);
    WindowPlacement::closeWithKeys(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(pages_);

    textView_->setReadOnly(true);
    textView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    textView_->setLineWrapMode(QPlainTextEdit::NoWrap);

    auto* facts = new QVBoxLayout(factsPage_);
    facts->setContentsMargins(24, 24, 24, 24);
    facts->setSpacing(12);
    for (QLabel* label : {factsName_, factsLines_}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    }
    factsName_->setFont(textFont(TextStyle::title3, QFont::DemiBold));
    factsLines_->setFont(textFont(TextStyle::body));
    facts->addStretch();
    facts->addWidget(factsIcon_, 0, Qt::AlignHCenter);
    facts->addWidget(factsName_);
    facts->addWidget(factsLines_);
    facts->addStretch();

    pages_->addWidget(imageView_);
    pages_->addWidget(textView_);
    pages_->addWidget(factsPage_);
}

namespace {
// What a worker read of one item, with the bytes of an image still to decode and its name's ending.
struct Reading {
    PreviewWindow::Content content;
    std::optional<std::string> image;
    QByteArray ending;
};

Reading readItem(const std::string& path) {
    Reading reading;
    PreviewWindow::Content& content = reading.content;
    struct stat info {};
    content.exists = ::lstat(path.c_str(), &info) == 0;
    if (!content.exists) return reading;
    content.kind = int(kindOf(path, info));
    content.bytes = info.st_size;
    content.modified = info.st_mtim.tv_sec;
    if (!S_ISREG(info.st_mode)) return reading;

    // The application's own database (its file, log or index, by any name) is never read, so it
    // shows its facts only: a descriptor opened and closed here would drop the locks SQLite holds.
    constexpr auto links = ForeignFiles::Links::refuse;
    const std::optional<std::string> read =
        ForeignFiles::readHead(path, std::size_t(PreviewWindow::textHeadBytes), links);
    if (!read) return reading;
    QByteArray head = QByteArray::fromStdString(*read);
    QBuffer probe(&head);
    probe.open(QIODevice::ReadOnly);
    const QByteArray format = QImageReader::imageFormat(&probe);
    if (!format.isEmpty()) {
        const qint64 largest =
            format.startsWith("svg") ? PreviewWindow::largestDrawingBytes : PreviewWindow::largestImageBytes;
        if (info.st_size > largest) {
            content.note = QString::fromLatin1(PreviewWindow::tooLargeText);
            return reading;
        }
        reading.image = ForeignFiles::read(path, std::size_t(largest), links);
        reading.ending = QByteArray::fromStdString(std::filesystem::path(path).extension().string()).mid(1);
        return reading;
    }
    if (auto text = textOf(head, info.st_size > head.size())) {
        content.mode = PreviewWindow::Mode::text;
        content.text = *text;
    }
    return reading;
}

// Decodes the image read, no larger than `room`, and lets its bytes go.
void decodeImage(Reading& reading, QSize room) {
    if (!reading.image) return;
    const std::string file = std::move(*reading.image);
    reading.image.reset();
    PreviewWindow::Content& content = reading.content;
    // Not copied: the bytes read outlive the decoding.
    // A drawing's references to other files are taken out first: decoding opens nothing.
    ImageDecoding::Reader decoding(QByteArray::fromRawData(file.data(), qsizetype(file.size())), reading.ending);
    if (!decoding.reader()) return;
    QImageReader& reader = *decoding.reader();
    // A drawing whose bytes changed between the looks is bound all the same.
    if (reader.format() == "svg" && qint64(file.size()) > PreviewWindow::largestDrawingBytes) {
        content.note = QString::fromLatin1(PreviewWindow::tooLargeText);
        return;
    }
    reader.setAutoTransform(true);
    // Decoded no larger than the window shows it: a photo of tens of megapixels is read
    // at a fraction of its size (formats that can, such as JPEG, skip the rest).
    QSize size = reader.size();
    if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) size.transpose();
    if (size.isValid() && room.isValid() && (size.width() > room.width() || size.height() > room.height())) {
        size.scale(room, Qt::KeepAspectRatio);
        if (reader.transformation().testFlag(QImageIOHandler::TransformationRotate90)) size.transpose();
        reader.setScaledSize(size.expandedTo(QSize(1, 1)));
    }
    content.image = reader.read();
    if (!content.image.isNull()) content.mode = PreviewWindow::Mode::image;
}

// The previews' decodes, one at a time in the whole process: a decode cannot be stopped, so one no
// longer wanted runs to its end unseen, but none waiting begins once it is no longer wanted.
class DecodeLine {
public:
    static DecodeLine& shared() {
        // Never destroyed: a decode may outlive the statics of the process.
        static auto* line = new DecodeLine;
        return *line;
    }

    // On the thread that read the item: decodes there when no decode runs, and then whatever waits
    // meanwhile; otherwise leaves the decode waiting, for the thread decoding now to run in turn.
    void run(std::shared_ptr<std::atomic<bool>> wanted, std::function<void()> decode) {
        std::deque<Entry> unwanted; // let go outside the lock
        {
            std::lock_guard lock(mutex_);
            dropUnwanted(unwanted);
            ++counts_.asked;
            waiting_.push_back({std::move(wanted), std::move(decode)});
            if (running_) return;
            running_ = true;
        }
        for (;;) {
            Entry entry;
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                dropUnwanted(unwanted);
                if (waiting_.empty()) {
                    running_ = false;
                    return;
                }
                entry = std::move(waiting_.front());
                waiting_.pop_front();
                ++counts_.begun;
                // Counted, not set: two decodes at once would show in the most running.
                counts_.mostRunning = std::max(counts_.mostRunning, ++counts_.running);
                hook = hook_;
            }
            unwanted.clear();
            try {
                if (hook) hook();
                entry.decode();
            } catch (...) {
                // Its window is told nothing: the line goes on.
            }
            std::lock_guard lock(mutex_);
            --counts_.running;
        }
    }

    PreviewWindow::DecodeCounts counts() {
        std::lock_guard lock(mutex_);
        PreviewWindow::DecodeCounts counts = counts_;
        counts.waiting = int(waiting_.size());
        return counts;
    }

    void setHook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    struct Entry {
        std::shared_ptr<std::atomic<bool>> wanted;
        std::function<void()> decode;
    };

    // Under the lock.
    void dropUnwanted(std::deque<Entry>& into) {
        for (auto at = waiting_.begin(); at != waiting_.end();) {
            if (at->wanted->load()) {
                ++at;
                continue;
            }
            into.push_back(std::move(*at));
            at = waiting_.erase(at);
        }
    }

    std::mutex mutex_;
    bool running_ = false;
    std::deque<Entry> waiting_;
    PreviewWindow::DecodeCounts counts_;
    std::function<void()> hook_;
};
} // namespace

PreviewWindow::Content PreviewWindow::load(const std::string& path, QSize room) {
    Reading reading = readItem(path);
    decodeImage(reading, room);
    return reading.content;
}

PreviewWindow::DecodeCounts PreviewWindow::decodeCounts() { return DecodeLine::shared().counts(); }

void PreviewWindow::setDecodeHook(std::function<void()> hook) { DecodeLine::shared().setHook(std::move(hook)); }

void PreviewWindow::showItem(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    setWindowTitle(ScreenText::safe(name.empty() ? path : name));
    // Reading and decoding wait for the disk (a hung mount, a large photo): a worker does it.
    const quint64 generation = ++generation_;
    if (wanted_) wanted_->store(false);
    wanted_ = std::make_shared<std::atomic<bool>>(true);
    loading_ = true;
    const QSize room = size() * devicePixelRatioF();
    // On a thread of its own that nothing waits for, not on a pool that quitting waits for: on a
    // mount that stopped answering the read never returns. It holds only its own copies and the
    // window's mailbox, closed when the window goes. The image read waits there for its turn to be
    // decoded.
    auto job = [mailbox = mailbox_, self = this, generation, path, room, wanted = wanted_] {
        auto reading = std::make_shared<Reading>(readItem(path));
        auto deliver = [mailbox, self, generation, path, reading] {
            mailbox->post([self, generation, path, content = reading->content] {
                if (self->generation_ == generation) self->present(path, content);
            });
        };
        if (!reading->image) {
            deliver();
            return;
        }
        DecodeLine::shared().run(wanted, [reading, room, deliver] {
            decodeImage(*reading, room);
            deliver();
        });
    };
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the window says it cannot show the item.
        present(path, Content{});
    }
}

PreviewWindow::~PreviewWindow() {
    if (wanted_) wanted_->store(false);
    mailbox_->close();
}

void PreviewWindow::present(const std::string& path, const Content& content) {
    loading_ = false;
    image_ = QImage();
    textView_->clear();
    mode_ = content.mode;
    switch (content.mode) {
    case Mode::image:
        image_ = content.image;
        imageView_->setImage(image_);
        pages_->setCurrentWidget(imageView_);
        return;
    case Mode::text:
        textView_->setPlainText(content.text);
        pages_->setCurrentWidget(textView_);
        return;
    case Mode::facts:
        break;
    }
    showFacts(path, content);
}

void PreviewWindow::showFacts(const std::string& path, const Content& content) {
    mode_ = Mode::facts;
    Theme theme = Theme::of(this);
    FileKind kind = content.exists ? FileKind(content.kind) : FileKind::unknown;
    bool folder = kind == FileKind::directory || kind == FileKind::package;
    factsIcon_->setPixmap(Symbols::pixmap(folder ? "folder" : "doc", 64, toQColor(theme.palette.muted),
                                          devicePixelRatioF()));
    std::string name = std::filesystem::path(path).filename().string();
    factsName_->setText(ScreenText::safe(name.empty() ? path : name));
    QStringList lines;
    if (content.exists) {
        lines << QString::fromStdString(Format::kind(kind));
        if (!folder) lines << QString::fromStdString(Format::bytes(content.bytes));
        lines << QStringLiteral("Modified ") +
                     QDateTime::fromSecsSinceEpoch(content.modified).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    } else {
        lines << QStringLiteral("This item is not accessible right now.");
    }
    if (!content.note.isEmpty()) lines << content.note;
    factsLines_->setText(lines.join(QLatin1Char('\n')));
    pages_->setCurrentWidget(factsPage_);
}

QString PreviewWindow::text() const { return textView_->toPlainText(); }

QStringList PreviewWindow::facts() const {
    return QStringList{factsName_->text()} + factsLines_->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void PreviewWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (!event->isAccepted()) return;
    // Its image is no longer wanted: a decode waiting for its turn is dropped unbegun.
    if (wanted_) wanted_->store(false);
    emit closed();
}

void PreviewWindow::keyPressEvent(QKeyEvent* event) {
    // Space pages through a text; anywhere else it closes, as Escape and Ctrl+W do.
    if (event->key() == Qt::Key_Space && mode_ != Mode::text) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

QuickLookController& QuickLookController::shared() {
    static QuickLookController* instance = new QuickLookController(QCoreApplication::instance());
    return *instance;
}

QuickLookController::QuickLookController(QObject* parent) : QObject(parent) {}

std::optional<std::string> QuickLookController::previewItem(int) const { return url_; }

void QuickLookController::preview(const QString& path) { preview(QFile::encodeName(path).toStdString()); }

void QuickLookController::preview(const std::string& path) {
    url_ = path;
    QWidget* host = host_.data();
    if (window_ && window_->parentWidget() != host) window_->setParent(host, window_->windowFlags());
    if (!window_) {
        window_ = new PreviewWindow(host);
        window_->setAttribute(Qt::WA_DeleteOnClose);
        // Closed, it is deleted only later: from then on it is no longer the window to reuse.
        connect(window_, &PreviewWindow::closed, this, [this, closing = window_.data()] {
            if (window_ == closing) window_.clear();
        });
    }
    // Opened anew over the window it belongs to; once open it stays where the user put it.
    if (!window_->isVisible()) {
        window_->resize(WindowPlacement::fitted(window_, host, PreviewWindow::preferredSize));
        WindowPlacement::centre(window_, host);
    }
    window_->showItem(path);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

} // namespace bytegarden
