#pragma once
#include "BytegardenUI/Mailbox.hpp"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QStackedLayout;

namespace bytegarden {

// Our own preview window: an image scaled to fit, the head of a text file, or the item's icon and
// facts. Escape, Ctrl+W or Space closes it.
class PreviewWindow : public QWidget {
    Q_OBJECT
public:
    enum class Mode { image, text, facts };

    // The most of a text file shown, and the largest image file decoded.
    static constexpr qint64 textHeadBytes = 64 * 1024;
    static constexpr qint64 largestImageBytes = 64 * 1024 * 1024;
    // The largest drawing decoded: its decoding cannot be stopped, and its time and memory grow
    // with its size (a drawing of 28 MB took half a minute and 440 MB).
    static constexpr qint64 largestDrawingBytes = 4 * 1024 * 1024;
    // Said in place of an image not decoded for its size.
    static constexpr const char* tooLargeText = "This image is too large to preview.";
    // Its size when the screen has room.
    static constexpr QSize preferredSize{720, 540};

    explicit PreviewWindow(QWidget* parent = nullptr);
    ~PreviewWindow() override;

    // Shows the item's name at once; what it shows of `path` (raw bytes) is read through
    // ForeignFiles and decoded on a worker, an image at no more than the window's size, and shown
    // when it arrives (the last item asked for wins). Nothing is kept open.
    void showItem(const std::string& path);
    // True from showItem until its content is shown.
    bool isLoading() const { return loading_; }

    Mode mode() const { return mode_; }
    const QImage& image() const { return image_; }
    QString text() const;
    QStringList facts() const;

    // What a worker read for one item; public for the worker only.
    struct Content {
        Mode mode = Mode::facts;
        QImage image;
        QString text;
        bool exists = false;
        int kind = 0; // a FileKind
        qint64 bytes = 0;
        qint64 modified = 0;
        QString note; // a sentence shown below the facts
    };
    // Reads and decodes at once, on the calling thread.
    static Content load(const std::string& path, QSize room);

    // The windows' images are decoded one at a time in the whole process, a decode no longer
    // wanted when its turn comes (its window closed or showing another item) is dropped unbegun.
    // How many were asked for, began, run now, wait, and the most that ever ran at once.
    struct DecodeCounts {
        int asked = 0;
        int begun = 0;
        int running = 0;
        int waiting = 0;
        int mostRunning = 0;
    };
    static DecodeCounts decodeCounts();
    // Tests: runs on the decoding thread as each decode begins.
    static void setDecodeHook(std::function<void()> hook);

signals:
    // The window was closed, and goes at the next turn of the event loop.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void present(const std::string& path, const Content& content);
    void showFacts(const std::string& path, const Content& content);

    Mode mode_ = Mode::facts;
    QImage image_;
    bool loading_ = false;
    // Where the reading thread delivers; closed when the window goes.
    std::shared_ptr<Mailbox> mailbox_ = Mailbox::make(this);
    quint64 generation_ = 0;
    // Whether the item last asked for is still wanted: false once another is or the window closed.
    std::shared_ptr<std::atomic<bool>> wanted_;
    QStackedLayout* pages_;
    class FittedImage* imageView_;
    QPlainTextEdit* textView_;
    QWidget* factsPage_;
    QLabel* factsIcon_;
    QLabel* factsName_;
    QLabel* factsLines_;
};

// Feeds the preview window the item to show. One instance for the whole run; it keeps the last
// previewed item and reuses, refills and raises one window.
class QuickLookController : public QObject {
    Q_OBJECT
public:
    static QuickLookController& shared();

    // The window the preview belongs to: it opens over it, transient for it, and goes with it.
    void setHost(QWidget* host) { host_ = host; }

    void preview(const std::string& path);
    void preview(const QString& path);

    const std::optional<std::string>& url() const { return url_; }
    int numberOfPreviewItems() const { return url_ ? 1 : 0; }
    // The index is not examined: there is one item.
    std::optional<std::string> previewItem(int index) const;

    // Null before the first preview and from the moment the window was closed (it is deleted later).
    PreviewWindow* window() const { return window_; }

private:
    explicit QuickLookController(QObject* parent);

    std::optional<std::string> url_;
    QPointer<QWidget> host_;
    QPointer<PreviewWindow> window_;
};

} // namespace bytegarden
