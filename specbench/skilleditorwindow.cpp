#include "specbench/skilleditorwindow.h"

#include "skills/skillrepository.h"
#include "tooling/plaintextbox.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTextDocument>
#include <QToolBar>
#include <QVBoxLayout>

using tooling::PlainTextBox;

SkillEditorWindow::SkillEditorWindow(skills::SkillRepository *repository, QWidget *parent)
    : QMainWindow(parent)
    , m_repository(repository)
    , m_skillList(new QListWidget(this))
    , m_editor(new QPlainTextEdit(this))
    , m_saveButton(new QPushButton(tr("Save"), this))
{
    setWindowTitle(tr("Skill File Editor"));
    m_editor->setPlaceholderText(tr("Select a skill file to begin editing."));

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(m_skillList);
    layout->addWidget(m_editor);
    layout->addWidget(m_saveButton);
    setCentralWidget(central);

    auto *openAction = new QAction(tr("Open skill directory"), this);
    auto *reloadAction = new QAction(tr("Reload"), this);
    QToolBar *toolBar = addToolBar(tr("Skills"));
    toolBar->addAction(openAction);
    toolBar->addAction(reloadAction);

    connect(openAction, &QAction::triggered, this, &SkillEditorWindow::handleOpenDirectory);
    connect(reloadAction, &QAction::triggered, this, &SkillEditorWindow::handleReload);
    connect(m_skillList, &QListWidget::currentTextChanged, this, &SkillEditorWindow::handleSkillSelection);
    connect(m_saveButton, &QPushButton::clicked, this, &SkillEditorWindow::handleSave);

    populateSkills();
}

SkillEditorWindow::~SkillEditorWindow() = default;

void SkillEditorWindow::handleSkillSelection(const QString &name)
{
    if (name.isEmpty()) {
        m_currentPath.clear();
        m_editor->clear();
        return;
    }
    const QList<skills::SkillDocument> documents = m_repository->skills();
    for (const skills::SkillDocument &document : documents) {
        if (document.name == name) {
            loadSkill(document);
            return;
        }
    }
}

void SkillEditorWindow::handleSave()
{
    if (m_currentPath.isEmpty()) {
        PlainTextBox::information(this, tr("No skill selected"), tr("Please select a skill to save."),
                                  QMessageBox::Ok);
        return;
    }

    skills::SkillDocument document;
    document.path = m_currentPath;
    document.name = QFileInfo(m_currentPath).completeBaseName();
    document.content = editorText();

    QString error;
    if (m_repository->saveSkill(document, &error))
        statusBar()->showMessage(tr("Saved %1").arg(document.name), 2000);
    else
        PlainTextBox::critical(this, tr("Unable to save"), PlainTextBox::clipped(error), QMessageBox::Ok);
}

void SkillEditorWindow::handleReload()
{
    QString error;
    if (!m_repository->reload(&error)) {
        PlainTextBox::warning(this, tr("Reload failed"), PlainTextBox::clipped(error), QMessageBox::Ok);
        return;
    }
    populateSkills();
    statusBar()->showMessage(tr("Reloaded skill repository"), 2000);
}

void SkillEditorWindow::handleOpenDirectory()
{
    const QString path = chooseDirectory();
    if (path.isEmpty())
        return;

    QString error;
    if (!m_repository->loadFromDirectory(QDir(path), &error)) {
        PlainTextBox::warning(this, tr("Unable to load skills"), PlainTextBox::clipped(error), QMessageBox::Ok);
        return;
    }
    populateSkills();
    statusBar()->showMessage(tr("Loaded skills from %1").arg(path), 3000);
}

QString SkillEditorWindow::chooseDirectory()
{
    return QFileDialog::getExistingDirectory(this, tr("Select skill directory"), QString(),
                                             QFileDialog::ShowDirsOnly);
}

void SkillEditorWindow::populateSkills()
{
    m_skillList->clear();
    const QList<skills::SkillDocument> documents = m_repository->skills();
    for (const skills::SkillDocument &document : documents)
        m_skillList->addItem(document.name);
    if (!documents.isEmpty()) {
        m_skillList->setCurrentRow(0);
        loadSkill(documents.first());
    }
}

void SkillEditorWindow::loadSkill(const skills::SkillDocument &document)
{
    m_currentPath = document.path;
    m_editor->setPlainText(document.content);
    statusBar()->showMessage(tr("Editing %1").arg(document.name), 2000);
}

QString SkillEditorWindow::editorText() const
{
    // toPlainText() turns no-break spaces into plain spaces and line separators
    // into line feeds, which would change a file that was saved unedited. The
    // raw text keeps them; only the block separators become line feeds again.
    QString text = m_editor->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}
