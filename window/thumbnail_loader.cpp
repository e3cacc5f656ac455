#include "window/thumbnail_loader.h"

#include <QMetaObject>
#include <QPointer>

#include <limits>
#include <mutex>

#include "common/error.h"
#include "run/thumbnails.h"

namespace ortholay {

// What the loader and its workers share. The workers hold it by a shared
// pointer, so that it outlives a loader destroyed while they finish.
struct ThumbnailLoader::Shared {
    explicit Shared(const std::string& folder) : cache(folder) {}

    const ThumbnailCache cache;
    std::mutex mutex;
    std::vector<Job> waiting;
    QPointF focus;
    int inHand = 0;
    // Raised by every start() and cancel(): a result made for an earlier one
    // is dropped.
    quint64 generation = 0;
    bool stopping = false;
};

ThumbnailLoader::ThumbnailLoader(const QString& cacheFolder, QObject* parent)
    : QObject(parent), shared_(std::make_shared<Shared>(cacheFolder.toStdString())) {
    // Every core: a thumbnail is bound by the entropy decoding, one core each.
    pool_.setMaxThreadCount(QThread::idealThreadCount());
}

ThumbnailLoader::~ThumbnailLoader() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->waiting.clear();
        shared_->stopping = true;
        ++shared_->generation;
    }
    pool_.waitForDone();
}

int ThumbnailLoader::threadCount() const {
    return pool_.maxThreadCount();
}

int ThumbnailLoader::outstanding() const {
    std::lock_guard lock(shared_->mutex);
    return static_cast<int>(shared_->waiting.size()) + shared_->inHand;
}

void ThumbnailLoader::setFocus(QPointF focus) {
    std::lock_guard lock(shared_->mutex);
    shared_->focus = focus;
}

void ThumbnailLoader::cancel() {
    std::lock_guard lock(shared_->mutex);
    shared_->waiting.clear();
    ++shared_->generation;
}

void ThumbnailLoader::start(std::vector<Job> jobs, QPointF focus) {
    quint64 generation;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->waiting = std::move(jobs);
        shared_->focus = focus;
        generation = ++shared_->generation;
        if (shared_->waiting.empty()) {
            QMetaObject::invokeMethod(this, &ThumbnailLoader::finished, Qt::QueuedConnection);
            return;
        }
    }
    const int workers = std::min<int>(pool_.maxThreadCount(), static_cast<int>(shared_->waiting.size()));
    const std::shared_ptr<Shared> shared = shared_;
    const QPointer<ThumbnailLoader> self(this);
    for (int w = 0; w < workers; ++w) {
        // This runs on a worker thread, not the main thread.
        pool_.start([shared, self, generation] {
            for (;;) {
                Job job;
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->stopping || shared->generation != generation || shared->waiting.empty()) {
                        return;
                    }
                    // The nearest to where the user looks now.
                    std::size_t best = 0;
                    double bestDistance = std::numeric_limits<double>::max();
                    for (std::size_t i = 0; i < shared->waiting.size(); ++i) {
                        const QPointF d = shared->waiting[i].where - shared->focus;
                        const double distance = d.x() * d.x() + d.y() * d.y();
                        if (distance < bestDistance) {
                            bestDistance = distance;
                            best = i;
                        }
                    }
                    job = std::move(shared->waiting[best]);
                    shared->waiting[best] = std::move(shared->waiting.back());
                    shared->waiting.pop_back();
                    ++shared->inHand;
                }
                QImage image;
                QString failure;
                bool fromCache = false;
                try {
                    const Thumbnail thumbnail = LoadThumbnail(job.photoPath.toStdString(), shared->cache);
                    const RgbImage& rgb = thumbnail.image;
                    image = QImage(rgb.pixels.data(), rgb.width, rgb.height, rgb.width * 3,
                                   QImage::Format_RGB888)
                                .copy();
                    fromCache = thumbnail.source == ThumbnailSource::Cache;
                } catch (const Error& e) {
                    failure = QString::fromStdString(MessageForDisplay(e.what()));
                } catch (const std::bad_alloc&) {
                    failure = QString::fromStdString(MessageForDisplay(OutOfMemoryError().what()));
                }
                const int index = job.index;
                // Posted under the lock, so that the results arrive in the
                // order they were counted and the last one says so.
                std::lock_guard lock(shared->mutex);
                --shared->inHand;
                if (shared->generation != generation || !self) {
                    continue;
                }
                const bool last = shared->waiting.empty() && shared->inHand == 0;
                // Delivered on the loader's thread, unless a newer start()
                // came in between (or the loader is gone).
                QMetaObject::invokeMethod(
                    self.data(),
                    [shared, self, generation, index, image, failure, fromCache, last] {
                        if (!self) {
                            return;
                        }
                        {
                            std::lock_guard relock(shared->mutex);
                            if (shared->generation != generation) {
                                return;
                            }
                        }
                        if (failure.isEmpty()) {
                            emit self->thumbnailReady(index, image, fromCache);
                        } else {
                            emit self->thumbnailFailed(index, failure);
                        }
                        if (last) {
                            emit self->finished();
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
    }
}

}  // namespace ortholay
