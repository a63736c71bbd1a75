// Connection values from Python objects, for the modules whose connection
// settings are module attributes (dbconnect, utils). The attributes are
// the settings themselves: operations read them afresh on every call, so a
// host that assigns one directly is obeyed, and the setters write them.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

#include "dbaccess/settings.h"

namespace orvane::py {

namespace nb = nanobind;

// None -> absent, str -> text, anything else -> its str().
std::optional<std::string> SettingText(nb::handle obj);

// Fills the values of a connection attempt. A port that is neither an int
// nor a text of digits (nor None, the engine's default) sets port_error,
// which makes the attempt fail with that reason instead of raising.
dbaccess::ConnectionSettings SettingsFromObjects(nb::handle name, nb::handle user, nb::handle password,
                                                 nb::handle host, nb::handle port);

// The five settings read from the module's attributes db_name, db_user,
// db_password, db_host, db_port.
dbaccess::ConnectionSettings SettingsFromModule(nb::handle module);

// The settings-setter check shared by dbconnect.set_database_config and
// utils.set_db: ValueError with the fixed message when a text is None or the
// port is not an int (bool is not taken for one); TypeError when a text is
// given as something else than a str. Then assigns the module attributes
// db_name, db_user, db_password, db_host, db_port in this order.
void SetModuleSettings(nb::handle module, nb::handle name, nb::handle user, nb::handle password,
                       nb::handle host, nb::handle port);

// Assigns the attributes in the given order (module loading).
void InitModuleSettings(nb::module_& m, const dbaccess::ConnectionSettings& settings,
                        std::initializer_list<std::string_view> order);

}  // namespace orvane::py
