/*
 * Turns Python connection values into ConnectionSettings and moves them to and from module
 * attributes. Reading is lenient: texts go through str() and a bad port is recorded in port_error.
 * Setting is strict and raises on bad input. SettingsFromModule reads the same five attributes
 * that SetModuleSettings and InitModuleSettings write, so their names must agree.
 */
#include "common/connection_args.h"

#include <string>

#include "common/errors.h"

namespace orvane::py {
namespace {

std::string TypeName(nb::handle obj) {
  return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__"));
}

// bool is a subclass of int in Python, so True would otherwise pass as port 1.
bool IsInt(nb::handle obj) { return PyLong_Check(obj.ptr()) && !PyBool_Check(obj.ptr()); }

nb::object TextObject(const std::optional<std::string>& v) {
  return v ? nb::object(nb::str(v->data(), v->size())) : nb::none();
}

}  // namespace

// An empty str stays a present, empty setting; only None counts as absent.
std::optional<std::string> SettingText(nb::handle obj) {
  if (obj.is_none()) return std::nullopt;
  return nb::cast<std::string>(nb::str(obj));
}

dbaccess::ConnectionSettings SettingsFromObjects(nb::handle name, nb::handle user, nb::handle password,
                                                 nb::handle host, nb::handle port) {
  dbaccess::ConnectionSettings s;
  s.name = SettingText(name);
  s.user = SettingText(user);
  s.password = SettingText(password);
  s.host = SettingText(host);
  // Leaves port empty for None, or for a port rejected below, whatever a new settings object
  // holds.
  s.port.reset();
  if (port.is_none()) return s;
  if (IsInt(port)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
    if (overflow) s.port_error = "invalid port number: " + nb::cast<std::string>(nb::str(port));
    else s.port = v;
    return s;
  }
  if (PyUnicode_Check(port.ptr())) {
    std::string text = nb::cast<std::string>(port);
    // Nine digits at most, so stoll cannot overflow: "05432" gives 5432, while "", "+5432" and "
    // 5432" end up in port_error.
    bool digits = !text.empty() && text.size() <= 9;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      s.port = std::stoll(text);
      return s;
    }
    s.port_error = "invalid port number: " + text;
    return s;
  }
  s.port_error = "the port must be an integer, not " + TypeName(port);
  return s;
}

dbaccess::ConnectionSettings SettingsFromModule(nb::handle module) {
  return SettingsFromObjects(module.attr("db_name"), module.attr("db_user"), module.attr("db_password"),
                             module.attr("db_host"), module.attr("db_port"));
}

void SetModuleSettings(nb::handle module, nb::handle name, nb::handle user, nb::handle password,
                       nb::handle host, nb::handle port) {
  // This check comes before the type check: user None with host 5 gives ValueError, not TypeError.
  if (name.is_none() || user.is_none() || password.is_none() || host.is_none() || !IsInt(port))
    throw ValueError(dbaccess::kSettingsMessage);
  const std::pair<const char*, nb::handle> texts[] = {
      {"name", name}, {"user", user}, {"password", password}, {"host", host}};
  for (const auto& [what, obj] : texts)
    if (!PyUnicode_Check(obj.ptr()))
      throw TypeError(std::string(what) + " must be a str, not " + TypeName(obj));
  // All checks are done by now, so a rejected call leaves the old attributes in place.
  module.attr("db_name") = name;
  module.attr("db_user") = user;
  module.attr("db_password") = password;
  module.attr("db_host") = host;
  module.attr("db_port") = port;
}

void InitModuleSettings(nb::module_& m, const dbaccess::ConnectionSettings& s,
                        std::initializer_list<std::string_view> order) {
  // A key outside the five names is skipped; an absent value becomes None.
  for (std::string_view key : order) {
    std::string k(key);
    if (key == "db_port") m.attr(k.c_str()) = s.port ? nb::object(nb::int_(*s.port)) : nb::none();
    else if (key == "db_name") m.attr(k.c_str()) = TextObject(s.name);
    else if (key == "db_user") m.attr(k.c_str()) = TextObject(s.user);
    else if (key == "db_password") m.attr(k.c_str()) = TextObject(s.password);
    else if (key == "db_host") m.attr(k.c_str()) = TextObject(s.host);
  }
}

}  // namespace orvane::py
