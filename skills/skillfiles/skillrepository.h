// Layer skills/skillfiles: may include skills/common; Qt Core.
#ifndef SKILLS_SKILLREPOSITORY_H
#define SKILLS_SKILLREPOSITORY_H

#include "skills/skillfiles/skilldocument.h"

#include <QDir>
#include <QList>
#include <QObject>
#include <QString>

namespace skills {

/*! \brief The skill files ("*.skill.json", "*.skill") of one flat directory,
 *  read into memory as documents, with writing back and removal of single files.
 *
 * File contents are opaque text: only the top-level "description" string is
 * read out of them, and saved text is written exactly as given.
 *
 * The repository keeps to its directory: symbolic links are neither listed
 * nor written or removed, and a path whose folder is not the directory itself
 * is refused.
 */
class SkillRepository : public QObject
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit SkillRepository(QObject *parent = nullptr);
    ~SkillRepository() override;

    /*! Adopts \a directory (with its sort setting) and reads it. A directory
     *  that does not exist changes nothing. */
    bool loadFromDirectory(const QDir &directory, QString *errorMessage);
    /*! Reads the current directory again; on any unreadable file the previous
     *  list is kept whole. */
    bool reload(QString *errorMessage);

    QList<SkillDocument> skills() const { return m_skills; }
    QDir root() const { return m_root; }
    /*! Whether a directory was given (root() is otherwise the working directory). */
    bool hasRoot() const { return m_configured; }

    /*! Writes \a document's content to its path and records the document, in
     *  place when its path is already listed, at the end otherwise. The path
     *  must name a file directly inside the loaded directory, not a link. */
    bool saveSkill(const SkillDocument &document, QString *errorMessage);
    /*! Deletes the file at \a path (if any) and drops its document (if any).
     *  An empty path changes nothing; any other must lie as for saveSkill(). */
    bool removeSkill(const QString &path, QString *errorMessage);

    /*! Forgets the list and the directory. */
    void clear();

    /*! The top-level "description" string of a skill file's text; empty when
     *  the text is not a JSON object or holds no such string. */
    static QString descriptionOf(const QString &content);
    /*! The document of the skill file at \a path (kept as given) whose text is
     *  \a content. */
    static SkillDocument documentFromContent(const QString &path, const QString &content);

Q_SIGNALS:
    void repositoryChanged();

private:
    /*! Why \a path may not be written or removed; empty when it may. */
    QString refusalFor(const QString &path) const;

    QDir m_root;
    QList<SkillDocument> m_skills;
    // A QDir made from an empty path is the working directory, which exists;
    // this tells a configured root apart from the unloaded state.
    bool m_configured = false;
};

} // namespace skills

Q_DECLARE_METATYPE(skills::SkillRepository *)

#endif
