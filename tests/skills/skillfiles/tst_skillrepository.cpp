/*
 * Checks SkillRepository, which adopts one directory and reads its skill files into SkillDocument
 * values (name, path, description, content), announcing each change through repositoryChanged.
 * Loading and reloading are all-or-nothing: a failure keeps the previous root and list and emits
 * nothing. saveSkill and removeSkill act on files inside that root, update the in-memory list in
 * place and refuse links and paths that leave the directory. Each test builds its fixture in a
 * QTemporaryDir with testenv::writeFile and counts signals with a QSignalSpy attached after the
 * setup it does not want to count.
 */
#include "skills/skillfiles/skillrepository.h"

#include "tests/support/testenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QMetaObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVariant>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using skills::SkillDocument;
using skills::SkillRepository;

namespace {

// Keeps list order, so comparing its result checks the repository's order as well as its contents.
QStringList namesOf(const QList<SkillDocument> &documents)
{
    QStringList names;
    for (const SkillDocument &document : documents)
        names.append(document.name);
    return names;
}

// Paths in list order, used where appended documents are checked for position.
QStringList pathsOf(const QList<SkillDocument> &documents)
{
    QStringList paths;
    for (const SkillDocument &document : documents)
        paths.append(document.path);
    return paths;
}

} // namespace

// The tests share no state; each builds its own directory and repository.
class tst_SkillRepository : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listsOnlySkillFilesInNameOrder();
    void description_data();
    void description();
    void unreadableFileFailsWholeReload();
    void missingDirectoryKeepsPreviousRoot();
    void emptyAndVanishedDirectories();
    void unconfiguredRepositoryDoesNotListWorkingDirectory();
    void saveReplacesInPlaceOrAppends();
    void saveWritesTextUnchanged_data();
    void saveWritesTextUnchanged();
    void saveFailures();
    void saveAndRemoveStayInsideTheDirectory_data();
    void saveAndRemoveStayInsideTheDirectory();
    void saveIsNeverRacedThroughALink();
    void removeSkill();
    void clear();
    void metaTypes();
};

void tst_SkillRepository::listsOnlySkillFilesInNameOrder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    // The suffix test ignores case, which is why "Bank.SKILL.JSON" and "alpha.Skill" are listed.
    // Dot-files, "notes.json", a bare "skill" and "readme.skill.txt" are not.
    for (const char *name : {"payroll.skill", "invoice.skill.json", "Bank.SKILL.JSON", "alpha.Skill", "notes.json",
                             ".old.skill", ".hidden.skill.json", "skill", "readme.skill.txt"})
        QVERIFY(testenv::writeFile(root.filePath(QString::fromLatin1(name)), "{}"));
    // A folder with a skill suffix is not listed, and neither is the file inside it, because only
    // direct files of the root count.
    QVERIFY(root.mkdir(QStringLiteral("old.skill")));
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("old.skill/inner.skill")), "{}"));
    // A link to a folder is not listed either.
    QVERIFY(QFile::link(root.filePath(QStringLiteral("old.skill")), root.filePath(QStringLiteral("linked.skill"))));
    // Links to files, whether they lie inside, outside or read as a device,
    // are not skills of this directory.
    QVERIFY(QFile::link(root.filePath(QStringLiteral("old.skill/inner.skill")),
                        root.filePath(QStringLiteral("inner-link.skill.json"))));
    // A link to a listed skill inside the root is still rejected, so the same file is never listed
    // twice under two names.
    QVERIFY(QFile::link(root.filePath(QStringLiteral("payroll.skill")), root.filePath(QStringLiteral("alias.skill"))));
    QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), root.filePath(QStringLiteral("mem.skill"))));

    SkillRepository repository;
    // The spy is attached before the load, so exactly one signal proves a successful load
    // announces itself once.
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);
    QString error;
    QVERIFY2(repository.loadFromDirectory(root, &error), qPrintable(error));
    // A successful load leaves the message untouched.
    QVERIFY(error.isEmpty());
    QCOMPARE(changed.count(), 1);

    const QList<SkillDocument> documents = repository.skills();
    // Names drop only the last suffix, for example "invoice.skill.json" gives "invoice.skill". The
    // order ignores case: "alpha" sorts before "Bank.SKILL" although 'B' precedes 'a' in code
    // order.
    QCOMPARE(namesOf(documents),
             QStringList({QStringLiteral("alpha"), QStringLiteral("Bank.SKILL"), QStringLiteral("invoice.skill"),
                          QStringLiteral("payroll")}));
    // Paths are stored absolute, and content is the file text as read.
    QCOMPARE(documents.at(2).path, QFileInfo(root.filePath(QStringLiteral("invoice.skill.json"))).absoluteFilePath());
    QCOMPARE(documents.at(2).content, QStringLiteral("{}"));
    QCOMPARE(repository.root().absolutePath(), root.absolutePath());
}

void tst_SkillRepository::description_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("content");

    // The description comes from a top-level string "description", while content always holds the
    // whole text.
    const QByteArray object = R"({"description": "List overdue invoices", "steps": [1, 2]})";
    QTest::addRow("object") << object << QStringLiteral("List overdue invoices") << QString::fromUtf8(object);
    QTest::addRow("non-ASCII") << QByteArray(R"({"description": "Gehälter prüfen – ✓"})")
                               << QStringLiteral("Gehälter prüfen – ✓")
                               << QStringLiteral(R"({"description": "Gehälter prüfen – ✓"})");
    // A leading UTF-8 byte-order mark is dropped from content, and the description is still found.
    QTest::addRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") + object << QStringLiteral("List overdue invoices")
                                     << QString::fromUtf8(object);
    // An array, plain text, a non-string description or one nested deeper all give an empty
    // description, but the file still loads with its content.
    QTest::addRow("JSON array") << QByteArray(R"([{"description": "x"}])") << QString()
                                << QStringLiteral(R"([{"description": "x"}])");
    QTest::addRow("not JSON") << QByteArray("description: plain text") << QString()
                              << QStringLiteral("description: plain text");
    QTest::addRow("number description") << QByteArray(R"({"description": 42})") << QString()
                                        << QStringLiteral(R"({"description": 42})");
    QTest::addRow("no description") << QByteArray(R"({"task": {"description": "nested"}})") << QString()
                                    << QStringLiteral(R"({"task": {"description": "nested"}})");
    // An empty file is still a document, with every text field empty.
    QTest::addRow("empty file") << QByteArray() << QString() << QString();
    // The invalid byte decodes to U+FFFD in both the description and the content, so a bad byte
    // costs one character, not the file.
    QTest::addRow("invalid UTF-8") << QByteArray("{\"description\": \"caf\xE9\"}") << QStringLiteral("caf\uFFFD")
                                   << QStringLiteral("{\"description\": \"caf\uFFFD\"}");
}

// One file named "task.skill.json" gives exactly one document named "task.skill".
void tst_SkillRepository::description()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, description);
    QFETCH(QString, content);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(testenv::writeFile(dir.filePath(QStringLiteral("task.skill.json")), bytes));

    SkillRepository repository;
    QString error;
    QVERIFY2(repository.loadFromDirectory(QDir(dir.path()), &error), qPrintable(error));
    QCOMPARE(repository.skills().size(), 1);
    const SkillDocument document = repository.skills().first();
    QCOMPARE(document.name, QStringLiteral("task.skill"));
    QCOMPARE(document.description, description);
    QCOMPARE(document.content, content);
}

void tst_SkillRepository::unreadableFileFailsWholeReload()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("a.skill")), R"({"description": "first"})"));

    SkillRepository repository;
    QString error;
    QVERIFY2(repository.loadFromDirectory(root, &error), qPrintable(error));
    const QList<SkillDocument> before = repository.skills();
    QCOMPARE(before.size(), 1);

    // "z.skill" is readable and would be picked up; "locked.skill" is write-only, so opening it
    // for reading fails.
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("z.skill")), "{}"));
    const QString badName = QStringLiteral("locked.skill");
    QVERIFY(testenv::writeFile(root.filePath(badName), "{}"));
    QVERIFY(QFile::setPermissions(root.filePath(badName), QFileDevice::WriteOwner));

    // Root reads files whatever their permissions: read as an unprivileged
    // user instead, who may list the directory but not open the locked file.
    const uid_t euid = ::geteuid();
    // Under root, the directory is opened to everyone and the effective user switched, so listing
    // works while the locked file stays unreadable.
    if (euid == 0) {
        QVERIFY(QFile::setPermissions(root.path(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther));
        if (::seteuid(65534) != 0)
            QSKIP("cannot read as an unprivileged user");
    }
    // The guard restores the original user on every exit, including QSKIP and failed checks.
    // qFatal stops the run if that fails, since later tests would otherwise run as the wrong user.
    const auto restore = qScopeGuard([euid] {
        if (::geteuid() != euid && ::seteuid(euid) != 0)
            qFatal("could not return to the original user");
    });
    // If the switched user cannot even read the good file, the fixture is out of reach, and
    // skipping avoids a failure for an unrelated reason.
    QFile readable(root.filePath(QStringLiteral("a.skill")));
    if (!readable.open(QIODevice::ReadOnly))
        QSKIP("the temporary folder is out of an unprivileged user's reach");
    readable.close();

    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);
    error.clear();
    // One unreadable file fails the whole reload; the readable new "z.skill" is not taken in
    // either.
    QVERIFY(!repository.reload(&error));
    const QString prefix = QStringLiteral("Unable to read skill file %1: ").arg(badName);
    // The message names the file and then adds the system's reason, so it must be longer than the
    // prefix.
    QVERIFY2(error.startsWith(prefix) && error.size() > prefix.size(), qPrintable(error));
    // The old list survives unchanged, and no signal is sent.
    QCOMPARE(repository.skills(), before);
    QCOMPARE(changed.count(), 0);

    // Adopting a directory with such a file fails the same way, keeping the old list.
    SkillRepository fresh;
    // A fresh repository fails the same way and stays empty; a null message pointer is accepted.
    QVERIFY(!fresh.loadFromDirectory(root, nullptr));
    QVERIFY(fresh.skills().isEmpty());
}

void tst_SkillRepository::missingDirectoryKeepsPreviousRoot()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("one.skill")), "{}"));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(root, nullptr));
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);

    const QDir missing(root.filePath(QStringLiteral("missing")));
    QString error;
    // The message gives the missing directory's absolute path.
    QVERIFY(!repository.loadFromDirectory(missing, &error));
    QCOMPARE(error, QStringLiteral("Skill directory does not exist: %1").arg(missing.absolutePath()));
    QCOMPARE(changed.count(), 0);
    // The failed load leaves the earlier root in place.
    QCOMPARE(repository.root().absolutePath(), root.absolutePath());

    // The old root is still the one a reload reads.
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("two.skill")), "{}"));
    // The reload lists the kept root again, picks up "two.skill" and announces once.
    QVERIFY(repository.reload(&error));
    QCOMPARE(namesOf(repository.skills()), QStringList({QStringLiteral("one"), QStringLiteral("two")}));
    QCOMPARE(changed.count(), 1);
}

void tst_SkillRepository::emptyAndVanishedDirectories()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The skill folder is a child of the temporary directory, so it can be removed later while its
    // parent remains.
    const QDir root(dir.filePath(QStringLiteral("skills")));
    QVERIFY(root.mkpath(QStringLiteral(".")));
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("one.skill")), "{}"));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(root, nullptr));
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);

    // Emptied: the reload succeeds, with an empty list, and says so.
    QVERIFY(QFile::remove(root.filePath(QStringLiteral("one.skill"))));
    QString error;
    // A directory with no skill files is a successful reload with an empty list.
    QVERIFY2(repository.reload(&error), qPrintable(error));
    QVERIFY(repository.skills().isEmpty());
    QCOMPARE(changed.count(), 1);
    // An unchanged list is still announced.
    QVERIFY(repository.reload(&error));
    QCOMPARE(changed.count(), 2);

    // Vanished: the reload fails and keeps what was listed.
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("two.skill")), "{}"));
    QVERIFY(repository.reload(&error));
    QCOMPARE(changed.count(), 3);
    // Once the root folder is gone, the reload fails with the "not configured" message, keeps the
    // last list and emits nothing.
    QVERIFY(QDir(root).removeRecursively());
    QVERIFY(!repository.reload(&error));
    QCOMPARE(error, QStringLiteral("Skill directory has not been configured"));
    QCOMPARE(namesOf(repository.skills()), QStringList({QStringLiteral("two")}));
    QCOMPARE(changed.count(), 3);
}

void tst_SkillRepository::unconfiguredRepositoryDoesNotListWorkingDirectory()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(testenv::writeFile(dir.filePath(QStringLiteral("stray.skill")), "{}"));
    const QString previous = QDir::currentPath();
    // The current directory holds "stray.skill", so a repository that fell back on a default QDir
    // would list it.
    QVERIFY(QDir::setCurrent(dir.path()));
    // Restores the working directory on any exit, because later tests resolve paths against it.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });

    SkillRepository repository;
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);
    QString error;
    // A repository that was never loaded refuses to reload and keeps an empty list.
    QVERIFY(!repository.reload(&error));
    QCOMPARE(error, QStringLiteral("Skill directory has not been configured"));
    QVERIFY(repository.skills().isEmpty());

    // The same after clear(), even though the working directory was loaded before.
    QVERIFY(repository.loadFromDirectory(QDir(dir.path()), &error));
    // clear forgets the root as well as the list. The spy is cleared after it, so the count shows
    // that the failed reload emits nothing.
    repository.clear();
    changed.clear();
    error.clear();
    QVERIFY(!repository.reload(&error));
    QCOMPARE(error, QStringLiteral("Skill directory has not been configured"));
    QVERIFY(repository.skills().isEmpty());
    QCOMPARE(changed.count(), 0);
}

void tst_SkillRepository::saveReplacesInPlaceOrAppends()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.filePath(QStringLiteral("skills")));
    QVERIFY(root.mkpath(QStringLiteral(".")));
    for (const char *name : {"a.skill", "b.skill", "c.skill"})
        QVERIFY(testenv::writeFile(root.filePath(QString::fromLatin1(name)), "{}"));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(root, nullptr));
    const QList<SkillDocument> before = repository.skills();
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);

    // Existing path: same place, the caller's four fields as given.
    SkillDocument edited;
    // Saving to a listed path replaces that entry in place, keeping the name and description as
    // the caller gave them rather than deriving them from the content.
    edited.path = before.at(1).path;
    edited.name = QStringLiteral("renamed");
    edited.description = QStringLiteral("not derived from the content");
    edited.content = QStringLiteral(R"({"description": "b"})");
    QString error;
    QVERIFY2(repository.saveSkill(edited, &error), qPrintable(error));
    QCOMPARE(changed.count(), 1);
    QList<SkillDocument> after = repository.skills();
    QCOMPARE(after.size(), 3);
    // The edited document sits at the same index, and the others are untouched.
    QCOMPARE(after.at(1), edited);
    QCOMPARE(after.at(0), before.at(0));
    // Lists are returned by value, so "before" still holds the old name.
    QCOMPARE(before.at(1).name, QStringLiteral("b")); // copies handed out earlier do not change

    // New paths go to the end, unsorted.
    SkillDocument first;
    // "0-first.skill" would sort first, yet a save appends it at the end; sorting happens only on
    // reload.
    first.path = root.filePath(QStringLiteral("0-first.skill"));
    first.content = QStringLiteral("{}");
    SkillDocument notJson;
    // "notes.txt" is not a skill name, but saving it still writes the file and appends the
    // document.
    notJson.path = root.filePath(QStringLiteral("notes.txt"));
    QVERIFY(repository.saveSkill(first, &error));
    QVERIFY(repository.saveSkill(notJson, &error));
    // One signal per successful save, three in all.
    QCOMPARE(changed.count(), 3);
    QCOMPARE(pathsOf(repository.skills()),
             QStringList({before.at(0).path, before.at(1).path, before.at(2).path, first.path, notJson.path}));
    QVERIFY(QFileInfo::exists(notJson.path));

    // The next reload sorts the new file in and drops the one that is no skill file.
    QVERIFY(repository.reload(&error));
    QCOMPARE(namesOf(repository.skills()),
             QStringList({QStringLiteral("0-first"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    QCOMPARE(repository.skills().at(2).description, QStringLiteral("b"));
}

void tst_SkillRepository::saveWritesTextUnchanged_data()
{
    QTest::addColumn<QString>("content");
    // Rows cover text that is not JSON, non-ASCII text and an empty text, none of which the save
    // may alter.
    QTest::addRow("not JSON") << QStringLiteral("{ \"description\": unterminated\n  trailing text  \n\n");
    QTest::addRow("non-ASCII") << QStringLiteral("{\"description\": \"Lohnabgleich – ✓ 日本\"}\n");
    QTest::addRow("empty") << QString();
}

void tst_SkillRepository::saveWritesTextUnchanged()
{
    QFETCH(QString, content);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("x.skill.json"));
    // The old file starts with a byte-order mark and is longer than any new content. An exact
    // comparison therefore catches a kept mark, leftover trailing bytes or reformatting.
    QVERIFY(testenv::writeFile(path, QByteArray("\xEF\xBB\xBF{\"description\": \"a much longer previous text\"}")));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(QDir(dir.path()), nullptr));
    SkillDocument document;
    document.path = path;
    document.name = QStringLiteral("x.skill");
    document.content = content;
    QString error;
    QVERIFY2(repository.saveSkill(document, &error), qPrintable(error));
    QCOMPARE(testenv::readFile(path), content.toUtf8());
}

void tst_SkillRepository::saveFailures()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(testenv::writeFile(root.filePath(QStringLiteral("a.skill")), "{}"));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(root, nullptr));
    const QList<SkillDocument> before = repository.skills();
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);

    SkillDocument document;
    document.content = QStringLiteral("{}");
    QString error;
    // An empty path fails before any file is touched.
    QVERIFY(!repository.saveSkill(document, &error));
    QCOMPARE(error, QStringLiteral("Skill file path is empty"));

    // The folder does not exist, so the write fails with the system's reason and the folder is not
    // created.
    document.path = root.filePath(QStringLiteral("missing/new.skill"));
    error.clear();
    QVERIFY(!repository.saveSkill(document, &error));
    const QString prefix = QStringLiteral("Unable to write skill file %1: ").arg(document.path);
    QVERIFY2(error.startsWith(prefix) && error.size() > prefix.size(), qPrintable(error));
    QVERIFY(!root.exists(QStringLiteral("missing")));

    // Failed saves leave the list unchanged and emit nothing.
    QCOMPARE(repository.skills(), before);
    QCOMPARE(changed.count(), 0);

    // A null message pointer is allowed.
    QVERIFY(!repository.saveSkill(document, nullptr));

    // With no directory loaded there is nowhere a skill may be written.
    SkillRepository unloaded;
    // Without a loaded root even a real file is refused with a fixed reason, and its bytes stay as
    // they were.
    document.path = root.filePath(QStringLiteral("a.skill"));
    QVERIFY(!unloaded.saveSkill(document, &error));
    QCOMPARE(error, QStringLiteral("Unable to write skill file %1: no skill directory is loaded").arg(document.path));
    QCOMPARE(testenv::readFile(document.path), QByteArray("{}"));
}

void tst_SkillRepository::saveAndRemoveStayInsideTheDirectory_data()
{
    // Paths relative to the skill directory, in the fixture built by the test.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reason");

    // A trailing '*' marks a reason the test completes with the root's absolute path.
    const QString outside = QStringLiteral("it is not in the skill directory *");
    // ".." leaves the root, and a subfolder is refused too, because only direct children count as
    // inside.
    QTest::addRow("parent folder") << QStringLiteral("../outside.skill") << outside;
    QTest::addRow("subfolder") << QStringLiteral("sub/inner.skill") << outside;
    // "linked-folder" points at the base, so this path names "outside.skill" through a folder
    // link.
    QTest::addRow("through a linked folder") << QStringLiteral("linked-folder/outside.skill") << outside;
    // Any link is refused whatever its target: outside, a listed skill inside, or nothing at all.
    QTest::addRow("link to a file outside")
        << QStringLiteral("escape.skill.json") << QStringLiteral("it is a symbolic link");
    QTest::addRow("link to a skill inside") << QStringLiteral("alias.skill") << QStringLiteral("it is a symbolic link");
    QTest::addRow("dangling link") << QStringLiteral("dangling.skill") << QStringLiteral("it is a symbolic link");
}

void tst_SkillRepository::saveAndRemoveStayInsideTheDirectory()
{
    QFETCH(QString, path);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir base(dir.path());
    // The base holds "outside.skill"; the root is base/skills with a "sub" folder.
    QVERIFY(base.mkpath(QStringLiteral("skills/sub")));
    const QDir root(base.filePath(QStringLiteral("skills")));
    // Every file and its expected bytes, rechecked after the refused save and remove.
    const QMap<QString, QByteArray> files{{base.filePath(QStringLiteral("outside.skill")), "outside"},
                                          {root.filePath(QStringLiteral("sub/inner.skill")), "inner"},
                                          {root.filePath(QStringLiteral("a.skill")), "{}"}};
    for (auto it = files.begin(); it != files.end(); ++it)
        QVERIFY(testenv::writeFile(it.key(), it.value()));
    QVERIFY(QFile::link(base.path(), root.filePath(QStringLiteral("linked-folder"))));
    QVERIFY(QFile::link(base.filePath(QStringLiteral("outside.skill")),
                        root.filePath(QStringLiteral("escape.skill.json"))));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("a.skill")), root.filePath(QStringLiteral("alias.skill"))));
    // The target of "dangling.skill" does not exist; following the link would create it in the
    // base.
    QVERIFY(QFile::link(base.filePath(QStringLiteral("new.skill")), root.filePath(QStringLiteral("dangling.skill"))));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(root, nullptr));
    const QList<SkillDocument> before = repository.skills();
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);

    const QString target = root.filePath(path);
    // For example "it is not in the skill directory " followed by the root's absolute path.
    const QString expected = reason.endsWith(QLatin1Char('*')) ? reason.chopped(1) + root.absolutePath() : reason;
    SkillDocument document;
    document.path = target;
    document.content = QStringLiteral("overwritten");
    QString error;
    // Save and remove must give the same reason for the same path.
    QVERIFY(!repository.saveSkill(document, &error));
    QCOMPARE(error, QStringLiteral("Unable to write skill file %1: %2").arg(target, expected));
    QVERIFY(!repository.removeSkill(target, &error));
    QCOMPARE(error, QStringLiteral("Unable to remove skill file %1: %2").arg(target, expected));

    for (auto it = files.begin(); it != files.end(); ++it)
        QCOMPARE(testenv::readFile(it.key()), it.value());
    // The dangling link's target is still absent, so the link was not followed.
    QVERIFY(!QFileInfo::exists(base.filePath(QStringLiteral("new.skill"))));
    // Link targets are still links and plain paths are not, so nothing was replaced.
    QVERIFY(QFileInfo(target).isSymLink() == reason.startsWith(QLatin1String("it is a symbolic link")));
    // Nothing was removed: each target, file or link, is still there.
    QVERIFY(QFileInfo::exists(target) || QFileInfo(target).isSymLink());
    // Refusals leave the list unchanged and emit nothing.
    QCOMPARE(repository.skills(), before);
    QCOMPARE(changed.count(), 0);
}

void tst_SkillRepository::removeSkill()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    for (const char *name : {"a.skill", "b.skill", "c.skill"})
        QVERIFY(testenv::writeFile(root.filePath(QString::fromLatin1(name)), "{}"));
    // A folder with a skill suffix serves as the one path that cannot be deleted as a file.
    QVERIFY(root.mkdir(QStringLiteral("folder.skill")));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(root, nullptr));
    const QList<SkillDocument> before = repository.skills();
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);
    QString error;

    // File and document.
    QVERIFY(repository.removeSkill(before.at(1).path, &error));
    // Removal deletes the file and drops its document, with one signal.
    QVERIFY(!QFileInfo::exists(before.at(1).path));
    QCOMPARE(namesOf(repository.skills()), QStringList({QStringLiteral("a"), QStringLiteral("c")}));
    QCOMPARE(changed.count(), 1);

    // Document whose file is already gone.
    QVERIFY(QFile::remove(before.at(2).path));
    // A listed document whose file is already gone still counts as removed, and its entry is
    // dropped.
    QVERIFY(repository.removeSkill(before.at(2).path, &error));
    QCOMPARE(namesOf(repository.skills()), QStringList({QStringLiteral("a")}));
    QCOMPARE(changed.count(), 2);

    // File that is not listed: deleted, nothing announced.
    const QString unlisted = root.filePath(QStringLiteral("unlisted.skill"));
    QVERIFY(testenv::writeFile(unlisted, "{}"));
    // An unlisted file is deleted; since the list does not change, nothing is emitted.
    QVERIFY(repository.removeSkill(unlisted, &error));
    QVERIFY(!QFileInfo::exists(unlisted));
    QCOMPARE(changed.count(), 2);

    // Neither file nor document.
    QVERIFY(repository.removeSkill(root.filePath(QStringLiteral("nothing.skill")), &error));
    // A nonexistent path and an empty path both succeed with nothing to do, and successes leave
    // the message empty.
    QVERIFY(repository.removeSkill(QString(), &error));
    QCOMPARE(changed.count(), 2);
    QVERIFY(error.isEmpty());

    // Something that cannot be deleted as a file.
    const QString folder = root.filePath(QStringLiteral("folder.skill"));
    // Deleting a folder fails with the system's reason; the folder stays and the list is
    // unchanged.
    QVERIFY(!repository.removeSkill(folder, &error));
    const QString prefix = QStringLiteral("Unable to remove skill file %1: ").arg(folder);
    QVERIFY2(error.startsWith(prefix) && error.size() > prefix.size(), qPrintable(error));
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(namesOf(repository.skills()), QStringList({QStringLiteral("a")}));
    QCOMPARE(changed.count(), 2);
}

void tst_SkillRepository::clear()
{
    SkillRepository repository;
    QSignalSpy changed(&repository, &SkillRepository::repositoryChanged);
    // Clearing an empty repository emits nothing.
    repository.clear();
    QCOMPARE(changed.count(), 0);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(testenv::writeFile(dir.filePath(QStringLiteral("a.skill")), "{}"));
    QVERIFY(repository.loadFromDirectory(QDir(dir.path()), nullptr));
    changed.clear();

    // After a load, clear emits once, empties the list and resets the root to a default QDir.
    repository.clear();
    QCOMPARE(changed.count(), 1);
    QVERIFY(repository.skills().isEmpty());
    QCOMPARE(repository.root(), QDir(QString()));
    // A second clear finds nothing to drop and emits nothing.
    repository.clear();
    QCOMPARE(changed.count(), 1);
}

void tst_SkillRepository::metaTypes()
{
    SkillDocument document;
    QVERIFY(document.name.isEmpty() && document.path.isEmpty() && document.description.isEmpty()
            && document.content.isEmpty());
    document.name = QStringLiteral("n");
    // A round trip through QVariant needs SkillDocument registered as a meta type and comparable
    // with ==.
    const QVariant variant = QVariant::fromValue(document);
    QCOMPARE(variant.value<SkillDocument>(), document);

    // newInstance builds objects only through a constructor marked Q_INVOKABLE, and qobject_cast
    // fails on a null result.
    QObject *created = SkillRepository::staticMetaObject.newInstance();
    QVERIFY(qobject_cast<SkillRepository *>(created));
    delete created;
    // The pointer type must be registered under its qualified name for lookup by name.
    QVERIFY(QMetaType::fromName("skills::SkillRepository*").isValid());
}

void tst_SkillRepository::saveIsNeverRacedThroughALink()
{
    // Another process keeps swapping the skill for a link to a file outside
    // the directory while the editor saves: a save may fail, but it may never
    // write the outside file.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir base(dir.path());
    QVERIFY(base.mkpath(QStringLiteral("skills")));
    const QDir root(base.filePath(QStringLiteral("skills")));
    const QString outside = base.filePath(QStringLiteral("outside.txt"));
    const QString skill = root.filePath(QStringLiteral("a.skill"));
    QVERIFY(testenv::writeFile(outside, "outside"));
    QVERIFY(testenv::writeFile(skill, "{}"));

    SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(root, nullptr));

    const QByteArray skillPath = QFile::encodeName(skill);
    // The link and the file are made under temporary names and then renamed over "a.skill". rename
    // replaces atomically, so "a.skill" is always either a link to the outside file or a fresh
    // empty file.
    const QByteArray linkPath = QFile::encodeName(root.filePath(QStringLiteral(".swap-link")));
    const QByteArray filePath = QFile::encodeName(root.filePath(QStringLiteral(".swap-file")));
    const QByteArray outsidePath = QFile::encodeName(outside);
    std::atomic<bool> stop{false};
    // The swapper keeps alternating the two forms until the flag is set.
    std::thread swapper([&] {
        while (!stop.load()) {
            ::unlink(linkPath.constData());
            if (::symlink(outsidePath.constData(), linkPath.constData()) == 0)
                ::rename(linkPath.constData(), skillPath.constData());
            const int fd = ::open(filePath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::close(fd);
            ::rename(filePath.constData(), skillPath.constData());
        }
    });
    // If a check returns early, the guard still stops and joins the thread, since destroying a
    // joinable std::thread calls std::terminate.
    const auto joined = qScopeGuard([&] {
        stop = true;
        if (swapper.joinable())
            swapper.join();
    });

    SkillDocument document;
    document.path = skill;
    int saved = 0;
    // 1,500 saves, each with new content; saves that meet the link may fail.
    for (int i = 0; i < 1500; ++i) {
        document.content = QStringLiteral("{\"n\": %1}").arg(i);
        if (repository.saveSkill(document, nullptr))
            ++saved;
    }
    // The thread is joined before the checks so nothing moves while they read; the guard then
    // finds it no longer joinable.
    stop = true;
    swapper.join();
    // The outside file keeps its bytes and stays a regular file, so no save wrote through the link
    // or renamed over its target.
    QCOMPARE(testenv::readFile(outside), QByteArray("outside"));
    QVERIFY2(QFileInfo(outside).isFile() && !QFileInfo(outside).isSymLink(), "the outside file was replaced");
    // At least one save must succeed, so a repository that refused every save would not pass.
    QVERIFY2(saved > 0, "no save got through at all");
}

QTEST_GUILESS_MAIN(tst_SkillRepository)
#include "tst_skillrepository.moc"
