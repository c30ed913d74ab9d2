#ifndef SKILLS_CREDENTIALFIELDS_H
#define SKILLS_CREDENTIALFIELDS_H

#include "skills/servicecredential.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>

namespace skills {

/*! \brief The thirteen fields of a credential set, with the names the
 *  operator reads and whether a field is a secret.
 *
 * Windows that show a set field by field, or say which fields a write would
 * replace, take the names from here so every program calls a field alike.
 */
class CredentialFields
{
    Q_DECLARE_TR_FUNCTIONS(skills::CredentialFields)

public:
    struct Field
    {
        QString ServiceCredential::*member = nullptr;
        QString label;
        /*! Secrets and tokens: never shown, only said to be present. */
        bool secret = false;
    };

    /*! Every field, in declaration order. */
    static QList<Field> all();

    /*! Labels of the fields that hold a value in \a stored and would hold
     *  another (or none) once \a replacement is written in its place. */
    static QStringList lostFields(const ServiceCredential &stored, const ServiceCredential &replacement);

    /*! The values of \a set's secret fields, for masking a message that may
     *  quote any of them. */
    static QStringList secretValues(const ServiceCredential &set);
};

} // namespace skills

#endif
