/*
 * Drives SkillEditorWindow through its real widgets and actions against a SkillRepository on a
 * temporary directory. TestWindow replaces only the directory dialog with a scripted answer and
 * counts how often the dialog was asked. Ui finds the widgets by type and the toolbar actions by
 * their text. ModalAnswerer answers the boxes and input dialogs the window raises and records what
 * each showed. init() writes two skill files before each test, so every window starts with the
 * same two rows and the first one selected.
 */
#include "specbench/skilleditorwindow.h"

#include "skills/skillfiles/skillrepository.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/testenvironment.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

namespace {

/*! The real window with the directory dialog replaced by a scripted answer. */
class TestWindow : public SkillEditorWindow
{
public:
    using SkillEditorWindow::SkillEditorWindow;

    // This is what the dialog returns. Empty means cancelled, which openDirectory relies on before
    // it sets a path.
    QString chosen;
    // Counts calls so a test can confirm that the dialog was reached.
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
    // Each widget is the first child of its type that findChild returns. Actions are matched by
    // their exact text, and any action not found stays nullptr, which the first test checks.
    explicit Ui(SkillEditorWindow &window)
        : list(window.findChild<QListWidget *>())
        , editor(window.findChild<QPlainTextEdit *>())
        , save(window.findChild<QPushButton *>())
        , statusBar(window.statusBar())
    {
        // The new-skill text ends in a single ellipsis character, not three dots, so the match
        // must use that character.
        for (QAction *action : window.findChildren<QAction *>()) {
            if (action->text() == QLatin1String("Reload"))
                reload = action;
            else if (action->text() == QLatin1String("Open skill directory"))
                open = action;
            else if (action->text() == QStringLiteral("New Skill…"))
                create = action;
        }
    }

    // Returns the row texts in list order. A skill with unsaved edits shows " *" after its name.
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
    QAction *create = nullptr;
};

/*! Replaces the editor's text the way typing does, so the document counts as edited. */
void type(QPlainTextEdit *editor, const QString &text)
{
    editor->selectAll();
    editor->insertPlainText(text);
}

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
    void modifiedMarkAndShortcut();
    void unsavedEditsAsk_data();
    void unsavedEditsAsk();
    void newSkill_data();
    void newSkill();
    void cancelKeepsTheEditedSkillChosen();
    void showsItsDirectory();

private:
    // Replaced in init(), which deletes the previous test's folder. It holds m_root and any
    // "other" folder a test creates.
    QScopedPointer<QTemporaryDir> m_dir;
    QDir m_root;
};

void tst_SkillEditorWindow::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_root = QDir(m_dir->filePath(QStringLiteral("skills")));
    QVERIFY(m_root.mkpath(QStringLiteral(".")));
    // The two files are named differently: a bare .skill extension lists as "payroll", and a
    // .skill.json extension lists as "invoice.skill".
    QVERIFY(testenv::writeFile(m_root.filePath(QStringLiteral("payroll.skill")), R"({"description": "payroll"})"));
    QVERIFY(testenv::writeFile(m_root.filePath(QStringLiteral("invoice.skill.json")),
                               "\xEF\xBB\xBF{\"description\": \"invoice\"}\n"));
}

void tst_SkillEditorWindow::buildsWindowAndShowsFirstSkill()
{
    skills::SkillRepository repository;
    // Passing nullptr means no error text is wanted, so a failure is caught by QVERIFY alone.
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    QVERIFY(ui.list && ui.editor && ui.save && ui.reload && ui.open && ui.create);

    // The title shows the selected skill. [*] marks where Qt shows the modified mark once
    // windowModified is set.
    QCOMPARE(window.windowTitle(), QStringLiteral("invoice.skill[*] — Skill File Editor"));
    QVERIFY(!window.isWindowModified());
    QVERIFY(!ui.editor->isReadOnly());
    QCOMPARE(ui.editor->placeholderText(), QStringLiteral("Select a skill file to begin editing."));
    QCOMPARE(ui.save->text(), QStringLiteral("Save"));
    const QToolBar *toolBar = window.findChild<QToolBar *>();
    QVERIFY(toolBar);
    QCOMPARE(toolBar->windowTitle(), QStringLiteral("Skills"));
    // The toolbar order is open, reload, new.
    QCOMPARE(toolBar->actions(), QList<QAction *>({ui.open, ui.reload, ui.create}));

    // The list puts "invoice.skill" in row 0, and that row is selected at start.
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill"), QStringLiteral("payroll")}));
    QCOMPARE(ui.list->currentRow(), 0);
    // The byte-order mark is not part of the editor's text.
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
    // Nothing typed here could ever be saved.
    QVERIFY(ui.editor->isReadOnly());
    QCOMPARE(window.windowTitle(), QStringLiteral("Skill File Editor"));

    // The answerer must exist before the click, so it can answer the box the click raises.
    ModalAnswerer answerer;
    QTest::mouseClick(ui.save, Qt::LeftButton);
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("information"));
    QCOMPARE(answerer.last().title, QStringLiteral("No skill selected"));
    QCOMPARE(answerer.last().text, QStringLiteral("Please select a skill to save."));
    // Only the two files from init() remain, so no file was written.
    QVERIFY(m_root.entryList(QDir::Files).size() == 2);
}

void tst_SkillEditorWindow::selection()
{
    // Both files are named "twin.skill"; the one listed first wins for either row.
    QVERIFY(testenv::writeFile(m_root.filePath(QStringLiteral("twin.skill.json")), "first twin"));
    QVERIFY(testenv::writeFile(m_root.filePath(QStringLiteral("twin.skill.skill")), "second twin"));

    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    QCOMPARE(ui.rows(),
             QStringList({QStringLiteral("invoice.skill"), QStringLiteral("payroll"), QStringLiteral("twin.skill"),
                          QStringLiteral("twin.skill")}));

    ui.list->setCurrentRow(1);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral(R"({"description": "payroll"})"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Editing payroll"));

    // Row 3 is the second twin, yet the editor shows the first twin's text.
    ui.list->setCurrentRow(3);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("first twin"));

    // A name no document has changes nothing; an empty one leaves no skill loaded.
    window.handleSkillSelection(QStringLiteral("unknown"));
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("first twin"));
    window.handleSkillSelection(QString());
    QVERIFY(ui.editor->toPlainText().isEmpty());
    QVERIFY(ui.editor->isReadOnly());
    ModalAnswerer answerer;
    // With no skill loaded, saving is refused and the twin file keeps its old text.
    window.handleSave();
    QCOMPARE(answerer.last().title, QStringLiteral("No skill selected"));
    QCOMPARE(testenv::readFile(m_root.filePath(QStringLiteral("twin.skill.json"))), QByteArray("first twin"));
}

void tst_SkillEditorWindow::saveWritesEditorTextUnchanged_data()
{
    QTest::addColumn<QString>("text");
    // Each row's text must reach the file exactly as given, including text that is not valid JSON.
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
    // No box appears, so even text that is not JSON is saved without complaint.
    QCOMPARE(answerer.count(), 0);
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Saved invoice.skill"));
    // Byte for byte, and the byte-order mark the file had is gone.
    QCOMPARE(testenv::readFile(path), text.toUtf8());

    const QList<skills::SkillDocument> documents = repository.skills();
    QCOMPARE(documents.size(), 2);
    QCOMPARE(documents.first().path, path);
    QCOMPARE(documents.first().name, QStringLiteral("invoice.skill"));
    // The repository's copy of the document now holds the saved text and keeps its path and name.
    QCOMPARE(documents.first().content, text);
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill"), QStringLiteral("payroll")}));

    // Loading the saved file again and saving it unedited changes nothing.
    window.handleReload();
    QCOMPARE(ui.list->currentRow(), 0);
    window.handleSave();
    QCOMPARE(testenv::readFile(path), text.toUtf8());
}

void tst_SkillEditorWindow::saveFailureShowsBox()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    const QString path = m_root.absoluteFilePath(QStringLiteral("invoice.skill.json"));
    // Deleting the directory makes the write fail while the editor still holds the file.
    QVERIFY(m_root.removeRecursively());

    ModalAnswerer answerer;
    window.handleSave();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("critical"));
    QCOMPARE(answerer.last().title, QStringLiteral("Unable to save"));
    QVERIFY2(answerer.last().text.startsWith(QStringLiteral("Unable to write skill file %1: ").arg(path)),
             qPrintable(answerer.last().text));
    // On failure the status bar keeps the editing message and shows no "Saved" message.
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Editing invoice.skill"));
}

void tst_SkillEditorWindow::reload()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);

    // The window does not follow the repository on its own.
    QVERIFY(testenv::writeFile(m_root.filePath(QStringLiteral("bank.skill")), "bank"));
    // Reloading the repository picks up the new file, but the list keeps two rows until the
    // window's own reload.
    QVERIFY(repository.reload(nullptr));
    QCOMPARE(ui.list->count(), 2);

    // Reloading keeps the chosen skill, now in its new row.
    ui.list->setCurrentRow(1);
    // The window's reload rebuilds the list and follows the chosen skill by name, which moves it
    // to row 2.
    ui.reload->trigger();
    QCOMPARE(ui.rows(),
             QStringList({QStringLiteral("bank"), QStringLiteral("invoice.skill"), QStringLiteral("payroll")}));
    QCOMPARE(ui.list->currentRow(), 2);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral(R"({"description": "payroll"})"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Reloaded skill repository"));

    // A failed reload keeps the list and the editor.
    type(ui.editor, QStringLiteral("kept"));
    // The directory is gone and the editor holds an edit. "Discard" answers the unsaved-changes
    // question, and the second box is the failed reload.
    QVERIFY(m_root.removeRecursively());
    ModalAnswerer answerer;
    answerer.clickButton(QStringLiteral("Discard"));
    ui.reload->trigger();
    QCOMPARE(answerer.count(), 2);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Reload failed"));
    QCOMPARE(answerer.last().text, QStringLiteral("Skill directory has not been configured"));
    // After the failure the list keeps its three rows, and the editor keeps the edit that was just
    // discarded.
    QCOMPARE(ui.list->count(), 3);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("kept"));
}

void tst_SkillEditorWindow::reloadOfEmptiedDirectory()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);

    // Files are removed but the directory stays, so the reload succeeds with nothing to list.
    for (const QString &name : m_root.entryList(QDir::Files))
        QVERIFY(m_root.remove(name));
    window.handleReload();
    QCOMPARE(ui.list->count(), 0);
    QVERIFY(ui.editor->toPlainText().isEmpty());
    // Nothing typed here could ever be saved.
    QVERIFY(ui.editor->isReadOnly());
    QCOMPARE(window.windowTitle(), QStringLiteral("Skill File Editor"));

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

    // Cancelled: nothing changes, nothing is shown, not even the unsaved-edit question.
    type(ui.editor, QStringLiteral("unsaved"));
    ui.statusBar->clearMessage();
    // chosen is still empty, so opening counts as cancelled.
    ui.open->trigger();
    QCOMPARE(window.asked, 1);
    QCOMPARE(ui.list->count(), 2);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("unsaved"));
    QVERIFY(ui.statusBar->currentMessage().isEmpty());
    // The unsaved-changes question is asked only after a directory has been chosen.
    QCOMPARE(answerer.count(), 0);

    // A missing directory: a box, and the window as it was. Its name is shown as written.
    window.chosen = m_dir->filePath(QStringLiteral("<b>missing<img src=x>"));
    answerer.clickButton(QStringLiteral("Discard"));
    ui.open->trigger();
    QCOMPARE(answerer.count(), 2);
    // seen() lists the boxes in the order shown: the question first, then the failure.
    QCOMPARE(answerer.seen().first().title, QStringLiteral("Unsaved changes"));
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Unable to load skills"));
    QCOMPARE(answerer.last().text, QStringLiteral("Skill directory does not exist: %1").arg(window.chosen));
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    QCOMPARE(ui.list->count(), 2);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("unsaved"));
    // Clears what was recorded, so the next count starts from zero.
    answerer.forget();

    // Another directory replaces list and editor.
    const QDir other(m_dir->filePath(QStringLiteral("other")));
    QVERIFY(other.mkpath(QStringLiteral(".")));
    QVERIFY(testenv::writeFile(other.filePath(QStringLiteral("timesheets.skill.json")), "timesheets"));
    window.chosen = other.path();
    answerer.clickButton(QStringLiteral("Discard"));
    ui.open->trigger();
    QCOMPARE(answerer.count(), 1);
    // Only the new directory's skill is listed.
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("timesheets.skill")}));
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("timesheets"));
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Loaded skills from %1").arg(other.path()));

    // Saving now writes into the new directory.
    ui.editor->setPlainText(QStringLiteral("edited"));
    // Saving goes to the file in the directory opened last.
    window.handleSave();
    QCOMPARE(testenv::readFile(other.filePath(QStringLiteral("timesheets.skill.json"))), QByteArray("edited"));
}

void tst_SkillEditorWindow::modifiedMarkAndShortcut()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    // The window must be active, so the key clicks and the Ctrl+S shortcut reach it.
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    ui.editor->setFocus();
    // The character is typed at the cursor, at the start of the text, so the saved file begins
    // with "x".
    QTest::keyClicks(ui.editor, QStringLiteral("x"));
    QVERIFY(window.isModified());
    QVERIFY(window.isWindowModified());
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill *"), QStringLiteral("payroll")}));

    // Typing back to the saved text still counts as an edit until it is saved.
    QTest::keyClick(ui.editor, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(ui.statusBar->currentMessage(), QStringLiteral("Saved invoice.skill"));
    QCOMPARE(testenv::readFile(m_root.filePath(QStringLiteral("invoice.skill.json"))),
             QByteArray("x{\"description\": \"invoice\"}\n"));
    QVERIFY(!window.isModified());
    QVERIFY(!window.isWindowModified());
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill"), QStringLiteral("payroll")}));
}

namespace {
// These are the ways of leaving an edited skill, and each must raise the unsaved-changes question.
enum class Leave { OtherSkill, Reload, OpenDirectory, NewSkill, Close };
}

void tst_SkillEditorWindow::unsavedEditsAsk_data()
{
    // The way of leaving is stored as an int and cast back to Leave in the test.
    QTest::addColumn<int>("leave");
    QTest::addColumn<QString>("answer");
    const QList<std::pair<const char *, Leave>> ways{{"other skill", Leave::OtherSkill},
                                                     {"reload", Leave::Reload},
                                                     {"open directory", Leave::OpenDirectory},
                                                     {"new skill", Leave::NewSkill},
                                                     {"close", Leave::Close}};
    // Five ways times three answers gives 15 rows, named like "reload, Cancel".
    for (const auto &[label, leave] : ways) {
        for (const char *answer : {"Save", "Discard", "Cancel"})
            QTest::addRow("%s, %s", label, answer) << int(leave) << QString::fromLatin1(answer);
    }
}

void tst_SkillEditorWindow::unsavedEditsAsk()
{
    QFETCH(int, leave);
    QFETCH(QString, answer);

    const QDir other(m_dir->filePath(QStringLiteral("other")));
    QVERIFY(other.mkpath(QStringLiteral(".")));
    QVERIFY(testenv::writeFile(other.filePath(QStringLiteral("timesheets.skill")), "timesheets"));

    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    // Set before any action runs, so OpenDirectory moves to the other directory.
    window.chosen = other.path();
    const Ui ui(window);
    const QString path = m_root.filePath(QStringLiteral("invoice.skill.json"));
    const QByteArray stored = testenv::readFile(path);
    type(ui.editor, QStringLiteral("edited"));

    ModalAnswerer answerer;
    // For a new skill the name dialog comes first, so the answerer must enter the name as well.
    if (Leave(leave) == Leave::NewSkill)
        answerer.enterText(QStringLiteral("bank")); // asked first, so a cancelled name asks nothing more
    answerer.clickButton(answer);
    // Only Close reports an outcome. For every other way of leaving, closed stays true.
    bool closed = true;
    switch (Leave(leave)) {
        case Leave::OtherSkill:
            ui.list->setCurrentRow(1);
            break;
        case Leave::Reload:
            ui.reload->trigger();
            break;
        case Leave::OpenDirectory:
            ui.open->trigger();
            break;
        case Leave::NewSkill:
            ui.create->trigger();
            break;
        case Leave::Close:
            // close() returns false when the close is refused.
            closed = window.close();
            break;
    }
    // For a new skill the name is asked first, so the unsaved-changes question is the second box.
    const int asked = Leave(leave) == Leave::NewSkill ? 2 : 1;
    QCOMPARE(answerer.count(), asked);
    const ModalAnswerer::Seen question = answerer.last();
    QCOMPARE(question.title, QStringLiteral("Unsaved changes"));
    QCOMPARE(question.text, QStringLiteral("The skill invoice.skill has unsaved changes. Save them?"));
    QStringList buttons = question.buttons;
    // The buttons are sorted, so the check does not depend on the platform's button order.
    buttons.sort();
    QCOMPARE(buttons, QStringList({QStringLiteral("Cancel"), QStringLiteral("Discard"), QStringLiteral("Save")}));

    if (answer == QLatin1String("Cancel")) {
        // Everything as it was: the edit, its mark, the chosen row, the file.
        QCOMPARE(ui.editor->toPlainText(), QStringLiteral("edited"));
        QVERIFY(window.isModified());
        QCOMPARE(ui.list->currentRow(), 0);
        QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill *"), QStringLiteral("payroll")}));
        QCOMPARE(testenv::readFile(path), stored);
        QVERIFY(!m_root.exists(QStringLiteral("bank.skill.json")));
        // Cancel keeps the window open, so closed is false only for Close. For the other ways it
        // was never changed.
        QCOMPARE(closed, Leave(leave) != Leave::Close);
        return;
    }
    // Save writes the edit to the file, while Discard leaves the stored bytes as they were.
    QCOMPARE(testenv::readFile(path), answer == QLatin1String("Save") ? QByteArray("edited") : stored);
    QVERIFY(closed);
    // Saved or discarded, no skill is marked as changed any more.
    if (Leave(leave) != Leave::Close) {
        for (const QString &row : ui.rows())
            QVERIFY2(!row.endsWith(QLatin1String(" *")), qPrintable(row));
    }
    switch (Leave(leave)) {
        case Leave::OtherSkill:
            QCOMPARE(ui.editor->toPlainText(), QStringLiteral(R"({"description": "payroll"})"));
            break;
        case Leave::Reload:
            // Reload shows the file as stored, minus its byte-order mark. That is the edit after
            // Save, and the original after Discard.
            QCOMPARE(ui.editor->toPlainText(), QString::fromUtf8(testenv::readFile(path)).remove(QChar(0xFEFF)));
            break;
        case Leave::OpenDirectory:
            // In the other directory, "timesheets.skill" lists as "timesheets".
            QCOMPARE(ui.rows(), QStringList({QStringLiteral("timesheets")}));
            break;
        case Leave::NewSkill:
            QVERIFY(m_root.exists(QStringLiteral("bank.skill.json")));
            // The new skill is the selected row.
            QCOMPARE(ui.list->currentItem()->text(), QStringLiteral("bank.skill"));
            break;
        case Leave::Close:
            return;
    }
    QVERIFY(!window.isModified());
}

void tst_SkillEditorWindow::newSkill_data()
{
    QTest::addColumn<QString>("entered");
    QTest::addColumn<QString>("createdFile"); // empty: refused
    QTest::addColumn<QString>("refusal");
    // Surrounding spaces are trimmed, and a bare name gets ".skill.json" added.
    QTest::addRow("plain name") << QStringLiteral(" bank ") << QStringLiteral("bank.skill.json") << QString();
    // A name that already ends in .skill is used as given.
    QTest::addRow("with extension") << QStringLiteral("bank.skill") << QStringLiteral("bank.skill") << QString();
    // Path separators are refused, and the refusal quotes the name as entered.
    QTest::addRow("slash") << QStringLiteral("../escape") << QString()
                           << QStringLiteral(
                                  "The name may not contain path separators or control characters: ../escape");
    QTest::addRow("backslash") << QStringLiteral(
        "a\\b") << QString() << QStringLiteral("The name may not contain path separators or control characters: a\\b");
    QTest::addRow("empty") << QStringLiteral("   ") << QString() << QStringLiteral("The name is empty.");
    QTest::addRow("existing file") << QStringLiteral("payroll.skill") << QString()
                                   << QStringLiteral(
                                          "A file named payroll.skill already exists in the skill directory.");
    // The name with its extension added is checked against existing files too, so "invoice"
    // collides with invoice.skill.json.
    QTest::addRow("existing with added extension")
        << QStringLiteral("invoice") << QString()
        << QStringLiteral("A file named invoice.skill.json already exists in the skill directory.");
}

void tst_SkillEditorWindow::newSkill()
{
    QFETCH(QString, entered);
    QFETCH(QString, createdFile);
    QFETCH(QString, refusal);

    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const Ui ui(window);
    const QStringList before = m_root.entryList(QDir::Files);
    const QString payroll = QString::fromUtf8(testenv::readFile(m_root.filePath(QStringLiteral("payroll.skill"))));

    ModalAnswerer answerer;
    // The answerer types the entered name into the dialog that the action raises.
    answerer.enterText(entered);
    ui.create->trigger();
    QCOMPARE(answerer.seen().first().title, QStringLiteral("New Skill"));

    if (createdFile.isEmpty()) {
        // A refusal is the second box, after the name dialog, and it leaves every file and the
        // selection as they were.
        QCOMPARE(answerer.count(), 2);
        QCOMPARE(answerer.last().title, QStringLiteral("Unable to create skill"));
        QCOMPARE(answerer.last().text, refusal);
        QCOMPARE(m_root.entryList(QDir::Files), before);
        QCOMPARE(testenv::readFile(m_root.filePath(QStringLiteral("payroll.skill"))), payroll.toUtf8());
        QCOMPARE(ui.list->currentRow(), 0);
        return;
    }
    QCOMPARE(answerer.count(), 1);
    QVERIFY(m_root.exists(createdFile));
    // The new skill is listed in the directory's order and open for editing.
    QCOMPARE(ui.rows(),
             QStringList({QFileInfo(createdFile).completeBaseName(), QStringLiteral("invoice.skill"),
                          QStringLiteral("payroll")}));
    QCOMPARE(ui.list->currentRow(), 0);
    QVERIFY(!ui.editor->isReadOnly());
    QCOMPARE(ui.editor->toPlainText(), QString::fromUtf8(testenv::readFile(m_root.filePath(createdFile))));
    // A new skill starts unmodified, with the editor holding the file's initial contents.
    QVERIFY(!window.isModified());

    // A cancelled name creates nothing.
    answerer.reject();
    ui.create->trigger();
    QCOMPARE(m_root.entryList(QDir::Files).size(), before.size() + 1);
}

// Cancel on a click at another skill: the list still shows the edited one
// chosen, highlighted as well as current.
void tst_SkillEditorWindow::cancelKeepsTheEditedSkillChosen()
{
    skills::SkillRepository repository;
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const Ui ui(window);
    type(ui.editor, QStringLiteral("edited"));

    ModalAnswerer answerer;
    answerer.clickButton(QStringLiteral("Cancel"));
    // A real mouse click on row 1 moves the selection, unlike setCurrentRow, so the test can see
    // it restored after the cancel.
    QTest::mouseClick(ui.list->viewport(), Qt::LeftButton, {}, ui.list->visualItemRect(ui.list->item(1)).center());
    QCOMPARE(answerer.count(), 1);
    // QTRY keeps the event loop running, so a selection restored later still counts.
    QTRY_COMPARE(ui.list->selectedItems(), QList<QListWidgetItem *>{ui.list->item(0)});
    QCOMPARE(ui.list->currentRow(), 0);
    QCOMPARE(ui.editor->toPlainText(), QStringLiteral("edited"));
    QCOMPARE(ui.rows(), QStringList({QStringLiteral("invoice.skill *"), QStringLiteral("payroll")}));
}

void tst_SkillEditorWindow::showsItsDirectory()
{
    skills::SkillRepository repository;
    {
        // This window sits over a repository with no directory loaded. Its own block destroys it
        // before the load.
        TestWindow empty(&repository);
        QCOMPARE(empty.findChild<QLabel *>(QStringLiteral("directoryLabel"))->text(),
                 QStringLiteral("No skill directory open"));
    }
    QVERIFY(repository.loadFromDirectory(m_root, nullptr));
    TestWindow window(&repository);
    const auto *label = window.findChild<QLabel *>(QStringLiteral("directoryLabel"));
    // The label shows the absolute path of the directory.
    QCOMPARE(label->text(), QStringLiteral("Directory: %1").arg(m_root.absolutePath()));

    const QDir other(m_dir->filePath(QStringLiteral("other")));
    QVERIFY(other.mkpath(QStringLiteral(".")));
    window.chosen = other.path();
    const Ui ui(window);
    ui.open->trigger();
    // Opening another directory updates the same label.
    QCOMPARE(label->text(), QStringLiteral("Directory: %1").arg(other.absolutePath()));
}

QTEST_MAIN(tst_SkillEditorWindow)
#include "tst_skilleditorwindow.moc"
