#include "tests/support/testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <tuple>

namespace {

// Made-up accounts: no passwd entry is needed to run as them.
constexpr uint kGroup = 61000;
constexpr uint kOwner = 61001;  // may write the database
constexpr uint kReader = 61002; // in the group, may only read it

} // namespace

// A database a team keeps in a shared folder: its owner writes it, another
// member of the group may only read it. The reader, run as its own user
// through the real programs, must be able to read and must never leave a
// file beside the database that keeps the owner from writing.
class tst_TeamFolder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void readerNeverStopsTheOwner_data();
    void readerNeverStopsTheOwner();

private:
    /*! \a program with \a arguments, run as \a uid in the group. */
    std::unique_ptr<QProcess> startAs(uint uid, const QString &program, const QStringList &arguments);
    /*! The owner's store, open on the database, answering one script line at a time. */
    std::unique_ptr<QProcess> startOwner();
    static QByteArray ask(QProcess &owner, const QString &line);
    /*! The reader's "tallyforge status"; its output on success. */
    QByteArray readerStatus();
    /*! The files in the team folder that the reader owns. */
    QStringList readersFiles() const;

    QString m_setpriv;
    QString m_worker;
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_team;
    QString m_db;
};

void tst_TeamFolder::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run the owner and the reader as two other users (setpriv)");
    m_setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (m_setpriv.isEmpty())
        QSKIP("setpriv (util-linux) is not installed: no way to run a program as another user");
    m_worker = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("credentialworker"));
    // The build tree must be reachable by an unprivileged user.
    for (const QString &program : {m_worker, testenv::program(QStringLiteral("tallyforge"))}) {
        auto probe = startAs(kReader, program, {QStringLiteral("--version")});
        probe->waitForFinished(60000);
        if (probe->exitStatus() != QProcess::NormalExit || probe->exitCode() == 126 || probe->exitCode() == 127)
            QSKIP(qPrintable(QStringLiteral("an unprivileged user cannot run %1: %2")
                                 .arg(program, QString::fromLocal8Bit(probe->readAllStandardError()))));
    }
}

void tst_TeamFolder::init()
{
    // Outside the test's own temporary folder, which only root may enter.
    m_root = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/tallyforge-team-XXXXXX"));
    QVERIFY(m_root->isValid());
    QVERIFY(::chmod(QFile::encodeName(m_root->path()).constData(), 0755) == 0);
    m_team = m_root->filePath(QStringLiteral("team"));
    m_db = m_team + QStringLiteral("/credentials.sqlite");
    const std::tuple<QString, uint, mode_t> folders[] = {
        {m_team, kOwner, 0770},
        {m_root->filePath(QStringLiteral("owner")), kOwner, 0700},
        {m_root->filePath(QStringLiteral("reader")), kReader, 0700},
    };
    for (const auto &[path, uid, mode] : folders) {
        QVERIFY(QDir().mkpath(path));
        QVERIFY(::chown(QFile::encodeName(path).constData(), uid, kGroup) == 0);
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode) == 0);
    }
    // The owner's database, readable by the group and writable only by the owner.
    QFile db(m_db);
    QVERIFY(db.open(QIODevice::WriteOnly));
    db.close();
    QVERIFY(::chown(QFile::encodeName(m_db).constData(), kOwner, kGroup) == 0);
    QVERIFY(::chmod(QFile::encodeName(m_db).constData(), 0640) == 0);
    auto owner = startOwner();
    QCOMPARE(ask(*owner, QStringLiteral("put\tAcme\txero\tv1")), QByteArray("same"));
    owner->closeWriteChannel();
    QVERIFY(owner->waitForFinished(60000));
    QCOMPARE(owner->exitCode(), 0);
}

std::unique_ptr<QProcess> tst_TeamFolder::startAs(uint uid, const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString home = m_root ? m_root->filePath(uid == kOwner ? QStringLiteral("owner") : QStringLiteral("reader"))
                                : QStringLiteral("/");
    for (const char *name : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        environment.insert(QLatin1String(name), home);
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(home);
    process->start(m_setpriv,
                   QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(kGroup),
                               QStringLiteral("--clear-groups"), QStringLiteral("--inh-caps=-all"), program}
                       + arguments);
    return process;
}

std::unique_ptr<QProcess> tst_TeamFolder::startOwner()
{
    return startAs(kOwner, m_worker, {QStringLiteral("script"), m_db});
}

QByteArray tst_TeamFolder::ask(QProcess &owner, const QString &line)
{
    owner.write(line.toUtf8() + '\n');
    while (!owner.canReadLine()) {
        if (!owner.waitForReadyRead(60000))
            return "no answer: " + owner.readAllStandardError();
    }
    return owner.readLine().trimmed();
}

QByteArray tst_TeamFolder::readerStatus()
{
    auto reader = startAs(kReader, testenv::program(QStringLiteral("tallyforge")),
                          {QStringLiteral("-c"), m_db, QStringLiteral("status")});
    if (!reader->waitForFinished(60000))
        return "did not end";
    const QByteArray err = reader->readAllStandardError();
    if (reader->exitCode() == 2)
        return "failed: " + err;
    return reader->readAllStandardOutput();
}

QStringList tst_TeamFolder::readersFiles() const
{
    QStringList owned;
    for (const QFileInfo &file : QDir(m_team).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (file.ownerId() == kReader)
            owned << file.fileName();
    }
    return owned;
}

void tst_TeamFolder::readerNeverStopsTheOwner_data()
{
    QTest::addColumn<bool>("ownerOpenFirst");
    QTest::newRow("reader first") << false;
    QTest::newRow("owner's program open first") << true;
}

void tst_TeamFolder::readerNeverStopsTheOwner()
{
    QFETCH(bool, ownerOpenFirst);
    std::unique_ptr<QProcess> owner;
    if (ownerOpenFirst) {
        owner = startOwner();
        QCOMPARE(ask(*owner, QStringLiteral("put\tAcme\tdeputy\tv2")), QByteArray("same"));
    }

    const QByteArray status = readerStatus();
    QVERIFY2(status.contains("Acme"), status.constData());
    QCOMPARE(readersFiles(), QStringList());

    if (!owner)
        owner = startOwner();
    QCOMPARE(ask(*owner, QStringLiteral("put\tAcme\txero\tv3")), QByteArray("same"));
    QCOMPARE(readersFiles(), QStringList());
    // And the reader once more, while the owner's program is open.
    const QByteArray again = readerStatus();
    QVERIFY2(again.contains("Acme"), again.constData());
    QCOMPARE(ask(*owner, QStringLiteral("put\tAcme\txero\tv4")), QByteArray("same"));
    owner->closeWriteChannel();
    QVERIFY(owner->waitForFinished(60000));
    QCOMPARE(owner->exitCode(), 0);
    QCOMPARE(readersFiles(), QStringList());
}

QTEST_MAIN(tst_TeamFolder)
#include "tst_teamfolder.moc"
