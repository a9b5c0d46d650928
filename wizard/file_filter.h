// Filters of the file dialog, from the "description|patterns|...||" form that
// the settings produce to Qt's "description (patterns)" form.
#ifndef WIZARD_VIEW_FILE_FILTER_H
#define WIZARD_VIEW_FILE_FILTER_H

#include <QStringList>
#include <string_view>

namespace wizard {

// Each pair becomes one name filter. A trailing "(...)" of the description is
// replaced by the patterns; "*.*" becomes "*", so that "All Files" matches
// every file name, also one without a dot.
QStringList NameFiltersOf(std::string_view filter);

}  // namespace wizard

#endif
