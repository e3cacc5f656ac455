// Thumbnails made off the user-interface thread, on every core, nearest to
// the view first: each worker takes, when it is free, the waiting
// photograph closest to where the user is looking now, so that panning to
// another corner of a county brings that corner's thumbnails next.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <vector>

namespace ortholay {

class ThumbnailLoader : public QObject {
    Q_OBJECT

public:
    struct Job {
        int index = 0;
        QString photoPath;
        QPointF where;  // the footprint's centre in scene coordinates
    };

    // `cacheFolder`: the desktop's thumbnails folder ("" keeps nothing).
    explicit ThumbnailLoader(const QString& cacheFolder, QObject* parent = nullptr);
    ~ThumbnailLoader() override;

    // Drops what was waiting (a result still being made is then not
    // delivered) and makes these, nearest to `focus` first.
    void start(std::vector<Job> jobs, QPointF focus);
    // Where the user looks now; the next photograph taken is the nearest to it.
    void setFocus(QPointF focus);
    // Drops everything waiting.
    void cancel();

    int threadCount() const;
    // Photographs waiting or in hand.
    int outstanding() const;

signals:
    void thumbnailReady(int index, const QImage& image, bool fromCache);
    void thumbnailFailed(int index, const QString& message);
    // Every photograph of the last start() is done.
    void finished();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    QThreadPool pool_;
};

}  // namespace ortholay
