// The settings file as the viewer reads it at start: any bytes in the file.

#include "fuzz_common.h"
#include "service/settings.h"

#include <QFile>
#include <QTemporaryDir>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    kestrove::fuzz::initApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("settings.json"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    f.write(kestrove::fuzz::bytes(data, size));
    f.close();
    QString fault;
    const kestrove::Settings s = kestrove::Settings::fromFile(path, &fault);
    (void)s;
    return 0;
}
