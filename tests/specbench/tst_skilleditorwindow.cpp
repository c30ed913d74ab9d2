#include "specbench/skilleditorwindow.h"

#include "skills/skillrepository.h"
#include "tests/support/modalanswerer.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

namespace {

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return file.readAll();
}

/*! The real window with the directory dialog replaced by a scripted answer. */
class TestWindow : public SkillEditorWindow
{
public:
    using SkillEditorWindow::SkillEditorWindow;

    QString chosen;
    int asked = 0;

protected:
    QString chooseDirectory() override
    {
        ++asked;
        return chosen;
    }
};

struct Ui
{
    explicit Ui(SkillEditorWindow &window)
        : list(window.findChild<QListWidget *>())
        , editor(window.findChild<QPlainTextEdit *>())
        , save(window.findChild<QPushButton *>())
        , statusBar(window.statusBar())
    {
        for (QAction *action : window.findChildren<QAction *>()) {
            if (action->text() == QLatin1String("Reload"))
                reload = action;
            else if (action->text() == QLatin1String("Open skill directory"))
                open = action;
        }
    }

    QStringList rows() const
    {
        QStringList texts;
        for (int row = 0; row < list->count(); ++row)
            texts.append(list->item(row)->text());
        return texts;
    }

    QListWidget *list;
    QPlainTextEdit *editor;
    QPushButton *save;
    QStatusBar *statusBar;
    QAction *reload = nullptr;
    QAction *open = nullptr;
};

} // namespace

class tst_SkillEditorWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void buildsWindowAndShowsFirstSkill();
    void emptyRepository();
    void selection();
    void saveWritesEditorTextUnchanged_data();
    void saveWritesEditorTextUnchanged();
    void saveFailureShowsBox();
    void reload();
    void reloadOfEmptiedDirectory();
    void openDirectory();

private:
    QScopedPointer<QTemporaryDir> m_dir;
    QDir m_root;
};

void tst_SkillEditorWindow::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_root = QDir(m_dir->filePath(QStringLiteral("skills")));
    QVERIFY(m_root.mkpath(QStringLiteral(".")));
    QVERIFY(writeBytes(m_root.filePath(QStringLiteral("payroll.skill")), R"({"description": "payroll"})"));
    QVERIFY(writeBytes(m_root.filePath(QStringLiteral("invoice.skill.json")),
                       "\xEF\xBB\xBF{\"description\": \"invoice\"}\n"));
}

void tst_SkillEditorWindow::buildsWindowAndShowsFirstSkill()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    QVERIFY(ui.list && ui.editor && ui.save && ui.reload && ui.open);

    QCOMPARE(window.windowTitle(), QStringLiteral("Skill File Editor"));
    QCOMPARE(ui.editor->placeholderText(), QStringLiteral("Select a skill file to begin editing."));
    QCOMPARE(ui.save->text(), QStringLiteral("Save"));
    const QToolBar *toolBar = window.findChild<QToolBar *>();
    QVERIFY(toolBar);
    QCOMPARE(toolBar->windowTitle(), QStringLiteral("Skills"));
    QCOMPARE(toolBar->actions(), QList<QAction *>({ui.open, ui.reload}));

    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill"), QStringLiteral("payroll")}));
    QCOMPARE(ui.list->currentRow(), 0);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("{\"description\": \"invoice\"}\n"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Editing invoice.skill"));
}

void tst_SkillEditorWindow::emptyRepository()
{
    skills::SkillRepository repository;
    TestWindow window(&repository);
    const Ui ui(window);
    QCOMPARE(ui.list->count(), 0);
    QVERIFY(ui.editor->toPlainText().isEmpty());

    ModalAnswerer answerer;
    QTest::mouseClick(ui.save, Qt::LeftButton);
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("information"));
    QCOMPARE(answerer.last().title, QStringLiteral("No skill selected"));
    QCOMPARE(answerer.last().text, QStringLiteral("Please select a skill to save."));
    QVERIFY(m_root.entryList(QDir::Files).size() == 2);
}

void tst_SkillEditorWindow::selection()
{
    // Both files are named "twin.skill"; the one listed first wins for either row.
    QVERIFY(writeBytes(m_root.filePath(QStringLiteral("twin.skill.json")), "first twin"));
    QVERIFY(writeBytes(m_root.filePath(QStringLiteral("twin.skill.skill")), "second twin"));

    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill"), QStringLiteral("payroll"),
                                     QStringLiteral("twin.skill"), QStringLiteral("twin.skill")}));

    ui.list->setCurrentRow(1);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral(R"({"description": "payroll"})"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Editing payroll"));

    ui.list->setCurrentRow(3);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("first twin"));

    // A name no document has changes nothing; an empty one leaves no skill loaded.
    window.handleSkillSelection(QStringLiteral("unknown"));
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("first twin"));
    window.handleSkillSelection(QString());
    QVERIFY(ui.editor->toPlainText().isEmpty());
    ModalAnswerer answerer;
    window.handleSave();
    QCOMPARE(answerer.last().title, QStringLiteral("No skill selected"));
    QCOMPARE(readBytes(m_root.filePath(QStringLiteral("twin.skill.json"))), QByteArray("first twin"));
}

void tst_SkillEditorWindow::saveWritesEditorTextUnchanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addRow("not JSON") << QStringLiteral("{ \"description\": \"unterminated\n\n  tail  ");
    QTest::addRow("no-break space and line separator")
        << QStringLiteral("{\"description\": \"Net\u00A030 days\u2028second line\"}\n");
    QTest::addRow("non-ASCII") << QStringLiteral("{\"description\": \"Überstunden prüfen ✓\"}\n");
}

void tst_SkillEditorWindow::saveWritesEditorTextUnchanged()
{
    QFETCH(QString, text);

    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    const QString path = m_root.absoluteFilePath(QStringLiteral("invoice.skill.json"));

    ui.editor->setPlainText(text);
    ModalAnswerer answerer;
    QTest::mouseClick(ui.save, Qt::LeftButton);
    QCOMPARE(answerer.count(), 0);
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Saved invoice.skill"));
    // Byte for byte, and the byte-order mark the file had is gone.
    QCOMPARE(readBytes(path), text.toUtf8());

    const QList<skills::SkillDocument> documents = repository.skills();
    QCOMPARE(documents.size(), 2);
    QCOMPARE(documents.first().path, path);
    QCOMPARE(documents.first().name, QStringLiteral("invoice.skill"));
    QCOMPARE(documents.first().content, text);
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill"), QStringLiteral("payroll")}));

    // Loading the saved file again and saving it unedited changes nothing.
    window.handleReload();
    QCOMPARE(ui.list->currentRow(), 0);
    window.handleSave();
    QCOMPARE(readBytes(path), text.toUtf8());
}

void tst_SkillEditorWindow::saveFailureShowsBox()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    const QString path = m_root.absoluteFilePath(QStringLiteral("invoice.skill.json"));
    QVERIFY(m_root.removeRecursively());

    ModalAnswerer answerer;
    window.handleSave();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("critical"));
    QCOMPARE(answerer.last().title, QStringLiteral("Unable to save"));
    QVERIFY2(answerer.last().text.startsWith(QStringLiteral("Unable to write skill file %1: ").arg(path)),
             qPrintable(answerer.last().text));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Editing invoice.skill"));
}

void tst_SkillEditorWindow::reload()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);

    // The window does not follow the repository on its own.
    QVERIFY(writeBytes(m_root.filePath(QStringLiteral("bank.skill")), "bank"));
    QVERIFY(repository.reload(nullptr));
    QCOMPARE(ui.list->count(), 2);

    ui.list->setCurrentRow(1);
    ui.editor->setPlainText(QStringLiteral("unsaved edit"));
    ui.reload->trigger();
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("bank"), QStringLiteral("invoice.skill"),
                                     QStringLiteral("payroll")}));
    QCOMPARE(ui.list->currentRow(), 0);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("bank"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Reloaded skill repository"));

    // A failed reload keeps the list and the editor.
    ui.editor->setPlainText(QStringLiteral("kept"));
    QVERIFY(m_root.removeRecursively());
    ModalAnswerer answerer;
    ui.reload->trigger();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Reload failed"));
    QCOMPARE(answerer.last().text, QStringLiteral("Skill directory has not been configured"));
    QCOMPARE(ui.list->count(), 3);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("kept"));
}

void tst_SkillEditorWindow::reloadOfEmptiedDirectory()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);

    for (const QString &name : m_root.entryList(QDir::Files))
        QVERIFY(m_root.remove(name));
    window.handleReload();
    QCOMPARE(ui.list->count(), 0);
    QVERIFY(ui.editor->toPlainText().isEmpty());

    ModalAnswerer answerer;
    window.handleSave();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("No skill selected"));
    // Nothing was written back under the old name.
    QVERIFY(m_root.entryList(QDir::Files).isEmpty());
}

void tst_SkillEditorWindow::openDirectory()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    ModalAnswerer answerer;

    // Cancelled: nothing changes, nothing is shown.
    ui.editor->setPlainText(QStringLiteral("unsaved"));
    ui.statusBar->clearMessage();
    ui.open->trigger();
    QCOMPARE(window.asked, 1);
    QCOMPARE(ui.list->count(), 2);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("unsaved"));
    QVERIFY(ui.statusBar->currentMessage().isEmpty());
    QCOMPARE(answerer.count(), 0);

    // A missing directory: a box, and the window as it was. Its name is shown as written.
    window.chosen = m_dir->filePath(QStringLiteral("<b>missing<img src=x>"));
    ui.open->trigger();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Unable to load skills"));
    QCOMPARE(answerer.last().text, QStringLiteral("Skill directory does not exist: %1").arg(window.chosen));
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    QCOMPARE(ui.list->count(), 2);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("unsaved"));

    // Another directory replaces list and editor.
    const QDir other(m_dir->filePath(QStringLiteral("other")));
    QVERIFY(other.mkpath(QStringLiteral(".")));
    QVERIFY(writeBytes(other.filePath(QStringLiteral("timesheets.skill.json")), "timesheets"));
    window.chosen = other.path();
    ui.open->trigger();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("timesheets.skill")}));
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("timesheets"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Loaded skills from %1").arg(other.path()));

    // Saving now writes into the new directory.
    ui.editor->setPlainText(QStringLiteral("edited"));
    window.handleSave();
    QCOMPARE(readBytes(other.filePath(QStringLiteral("timesheets.skill.json"))), QByteArray("edited"));
}

QTEST_MAIN(tst_SkillEditorWindow)
#include "tst_skilleditorwindow.moc"
