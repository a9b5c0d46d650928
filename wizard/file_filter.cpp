/*
 * Converts the settings' filter list to name filters for Qt's file dialog by splitting it at each
 * bar and reading the parts in pairs.
 */
#include "wizard/file_filter.h"

#include <QString>

namespace wizard {

QStringList NameFiltersOf(std::string_view filter)
{
    const QStringList parts =
        QString::fromUtf8(filter.data(), static_cast<qsizetype>(filter.size())).split(QLatin1Char('|'));
    QStringList filters;
    // A last part without a partner is ignored.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        if (description.isEmpty()) {
            break;  // the "||" that ends the list
        }
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QLatin1String("*.*")) {
                pattern = QStringLiteral("*");
            }
        }
        if (description.endsWith(QLatin1Char(')'))) {
            const qsizetype open = description.lastIndexOf(QLatin1Char('('));
            // A parenthesis at position 0 stays, as cutting there would leave no description.
            if (open > 0) {
                description = description.left(open).trimmed();
            }
        }
        // This arg() fills both places at once, so a "%2" in the description is not replaced. "All
        // Files (*.*)|*.*||" gives "All Files (*)".
        filters << QStringLiteral("%1 (%2)").arg(description, patterns.join(QLatin1Char(' ')));
    }
    return filters;
}

}  // namespace wizard
