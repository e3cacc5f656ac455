// The map pane on a folder, timed: from the folder chosen to its footprints
// drawn, then to every thumbnail in, and the process's peak memory. Runs on
// Qt's offscreen platform; bench/map drives it.
//
//     ortholay-bench-map FOLDER CACHE_FOLDER
//
// prints, one per line: photographs N, footprints_s, thumbnails_s (wall,
// from the folder chosen), footprints_cpu_s, thumbnails_cpu_s (the
// process's CPU time on all threads over the same spans, which a busy
// machine does not inflate), from_cache N, made N, threads N, peak_rss_mb.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>

#include <cstdio>

#include <sys/resource.h>

#include "run/folder_listing.h"
#include "window/map_pane.h"
#include "window/map_view.h"
#include "window/thumbnail_loader.h"

namespace {

double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: ortholay-bench-map FOLDER CACHE_FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    ortholay::MapPane pane(QString::fromLocal8Bit(argv[2]), nullptr);
    pane.resize(1200, 800);
    pane.show();
    QApplication::processEvents();

    QElapsedTimer clock;
    int fromCache = 0;
    int made = 0;
    double footprints = -1;
    double thumbnails = -1;
    double cpuStart = 0;
    double footprintsCpu = -1;
    double thumbnailsCpu = -1;
    QObject::connect(pane.loader(), &ortholay::ThumbnailLoader::thumbnailReady, &pane,
                     [&](int, const QImage&, bool cached) { ++(cached ? fromCache : made); });
    QObject::connect(&pane, &ortholay::MapPane::footprintsShown, &pane, [&](int) {
        // Drawn: the view painted with every footprint in it.
        pane.view()->viewport()->grab();
        footprints = clock.nsecsElapsed() / 1e9;
        footprintsCpu = CpuSeconds() - cpuStart;
    });
    QObject::connect(&pane, &ortholay::MapPane::thumbnailsDone, &pane, [&] {
        pane.view()->viewport()->grab();
        thumbnails = clock.nsecsElapsed() / 1e9;
        thumbnailsCpu = CpuSeconds() - cpuStart;
        QApplication::quit();
    });

    // The folder is chosen: it is listed and handed to the map, as the
    // window does.
    cpuStart = CpuSeconds();
    clock.start();
    QStringList names;
    QList<bool> ticked;
    for (const std::string& name : ortholay::ListWorldFiles(folder.toStdString())) {
        names << QString::fromStdString(name);
        ticked << true;
    }
    pane.showFolder(folder, names, ticked);
    QApplication::exec();

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("photographs %lld\nfootprints_s %.3f\nthumbnails_s %.3f\nfootprints_cpu_s %.3f\n"
                "thumbnails_cpu_s %.3f\nfrom_cache %d\nmade %d\nthreads %d\npeak_rss_mb %.1f\n",
                static_cast<long long>(names.size()), footprints, thumbnails, footprintsCpu,
                thumbnailsCpu, fromCache, made,
                pane.loader()->threadCount(), usage.ru_maxrss / 1024.0);
    return 0;
}
