#ifndef SKILLS_CREDENTIALFIELDS_H
#define SKILLS_CREDENTIALFIELDS_H

#include "skills/store/servicecredential.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>

namespace skills {

/*! \brief The thirteen fields of a credential set: the one table every list
 *  of them is taken from.
 *
 * Each field has its member, the name the store's column and the export
 * document's key share, the words the operator reads and whether it is a
 * secret. The store walks the table for its columns, the export document for
 * its keys, the windows for their labels and anything that masks a message
 * for the secrets, so a field added here is known everywhere at once.
 */
class CredentialFields
{
    Q_DECLARE_TR_FUNCTIONS(skills::CredentialFields)

public:
    using Member = QString ServiceCredential::*;

    /*! Where a label is read. Most places call a field by its plain label;
     *  a view that words it its own way has its own label in the table. */
    enum class View {
        Plain,   //!< running text and lists of fields ("Expires at")
        Details, //!< patrondesk's fields of a stored set ("Access token expires")
        Setup,   //!< the setups' questions ("Client Secret")
    };

    struct Field
    {
        Member member;
        /*! The member's own name, as code, object names and test output call the field. */
        const char *name;
        /*! The store's column and the export document's key. */
        const char *key;
        /*! Untranslated; label() gives them in the operator's language. */
        const char *label;
        const char *detailsLabel; // null: as label
        const char *setupLabel;   // null: as label
        /*! Secrets and tokens: never shown, only said to be present. */
        bool secret;
    };

    static constexpr int Count = 13;

    /*! Every field, in declaration order (also the order of the store's columns). */
    static const std::array<Field, Count> &all();
    static const Field &of(Member member);
    /*! The field whose key is \a key; null when there is none. */
    static const Field *withKey(const QString &key);

    static QString label(const Field &field, View view = View::Plain);
    static QString label(Member member, View view = View::Plain) { return label(of(member), view); }

    /*! Every key, comma-separated in table order, as SQL names the columns. */
    static const QString &columnList();

    /*! Labels of the fields that hold a value in \a stored and would hold
     *  another (or none) once \a replacement is written in its place. */
    static QStringList lostFields(const ServiceCredential &stored, const ServiceCredential &replacement);

    /*! The values of \a set's secret fields, for masking a message that may
     *  quote any of them. */
    static QStringList secretValues(const ServiceCredential &set);
};

} // namespace skills

#endif
