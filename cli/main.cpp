// quillnest-cli: the engine and discovery without screens, driven by JSON lines on stdin.
#include "Cli.h"
#include "core/Heap.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}
} // namespace

int main(int argc, char **argv) {
    // The flags are read before anything else runs: --help touches no data.
    bool discovery = true, stay = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(qn::Cli::usage().toUtf8().constData(), stdout);
            return 0;
        }
        if (flag == "--no-discovery") {
            discovery = false;
        } else if (flag == "--stay") {
            stay = true;
        } else {
            std::fprintf(stderr, "quillnest-cli: 未知参数：%s（--help 列出用法）\n", argv[i]);
            return 2;
        }
    }
    qn::tuneHeapForStreaming();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillnest"));

    // SIGINT and SIGTERM end the run through the event loop, like quit.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    qn::Cli cli;
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &cli, [&cli] {
        char drain[16];
        while (::read(signalPipe[0], drain, sizeof drain) > 0) {}
        cli.interrupt();
    });

    int code = 0;
    cli.setStay(stay);
    QCoro::connect(cli.run(discovery), &app, [&code](int result) {
        code = result;
        QCoreApplication::exit(result);
    });
    app.exec();
    return code;
}
