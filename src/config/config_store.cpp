#include "config/config_store.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode_text.h"

namespace zuvo::config {

namespace {


std::string config_key_norm(std::string_view key) { return to_lower(key); }

// Adds the leaves of `value` below `prefix` to `out`. Empty maps add nothing.
void config_flatten(const std::string& prefix, const ConfigValue& value,
                  std::vector<std::pair<std::string, ConfigValue>>& out) {
  if (const auto* m = value.map_if()) {
    for (const auto& [k, v] : *m) config_flatten(prefix.empty() ? config_key_norm(k) : prefix + "." + config_key_norm(k), v, out);
    return;
  }
  if (!prefix.empty()) out.emplace_back(prefix, value);
}

// Builds a nested map from dotted keys, inserted in the order they should appear. A leaf already
// standing where a section is needed gives way to the section; a section already standing where a
// leaf goes wins. Each entry's place in its map is indexed by its dotted path, so a key is placed
// in time proportional to its own length, however many siblings its section holds.
class ConfigTreeBuilder {
 public:
  void insert(const std::string& key, const ConfigValue& value) {
    ConfigValue::Map* cur = &root_;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = key.find('.', start);
      const bool last = dot == std::string::npos;
      const std::size_t end = last ? key.size() : dot;
      auto [at, fresh] = positions_.try_emplace(key.substr(0, end), cur->size());
      if (fresh) cur->emplace_back(key.substr(start, end - start), last ? value : ConfigValue(ConfigValue::Map{}));
      ConfigValue& slot = (*cur)[at->second].second;
      if (last) {
        if (fresh || !slot.is_map()) {
          if (!fresh) slot = value;
          index_below(at->first, slot);
        }
        return;
      }
      if (!slot.is_map()) slot = ConfigValue(ConfigValue::Map{});
      cur = const_cast<ConfigValue::Map*>(slot.map_if());
      start = dot + 1;
    }
  }

  ConfigValue::Map take() { return std::move(root_); }

 private:
  // A value that is itself a map brings entries that later keys may be placed below: index them
  // too. Of equal names the first counts; a name with a dot is no segment of any key.
  void index_below(const std::string& path, const ConfigValue& value) {
    const auto* m = value.map_if();
    if (m == nullptr) return;
    for (std::size_t i = 0; i < m->size(); ++i) {
      if ((*m)[i].first.find('.') != std::string::npos) continue;
      auto [at, fresh] = positions_.try_emplace(path + "." + (*m)[i].first, i);
      if (fresh) index_below(at->first, (*m)[i].second);
    }
  }

  ConfigValue::Map root_;
  std::unordered_map<std::string, std::size_t> positions_;  // dotted path -> place in its map
};

// Limits the work of turning a parsed document into values: its depth and the number of values
// produced. An alias is expanded at each use, so a small file of nested aliases would otherwise
// grow without bound.
struct ConfigBudget {
  std::size_t values = 0;
  Status take(int depth) {
    if (depth > kConfigMaxDepth)
      return failf(Errc::kInvalidArgument, "the settings are nested deeper than {} levels", kConfigMaxDepth);
    if (++values > kConfigMaxValues)
      return failf(Errc::kInvalidArgument, "the settings hold more than {} values (aliases counted at each use)",
                   kConfigMaxValues);
    return ok();
  }
};

// The levels a map key adds: settings keys are written back split at their dots ("a.b: 1" as
// "a:" / "  b: 1"), so each part counts as a level and a file read within the bound is written
// within it too. Keys of records inside lists are written as they are.
int config_key_levels(std::string_view key, bool settings_key) {
  return settings_key ? 1 + static_cast<int>(std::ranges::count(key, '.')) : 1;
}

Result<ConfigValue> config_from_yaml(const YAML::Node& node, bool lower_keys, ConfigBudget& budget, int depth) {
  if (auto st = budget.take(depth); !st) return fail(st.error());
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      ConfigValue::Map m;
      for (const auto& kv : node) {
        std::string key = kv.first.Scalar();
        auto v = config_from_yaml(kv.second, lower_keys, budget, depth + config_key_levels(key, lower_keys));
        if (!v) return v;
        m.emplace_back(lower_keys ? config_key_norm(key) : key, std::move(*v));
      }
      return ConfigValue(std::move(m));
    }
    case YAML::NodeType::Sequence: {
      ConfigValue::List l;
      // Records inside lists keep their keys as written; they are matched without case later.
      for (const auto& item : node) {
        auto v = config_from_yaml(item, false, budget, depth + 1);
        if (!v) return v;
        l.push_back(std::move(*v));
      }
      return ConfigValue(std::move(l));
    }
    case YAML::NodeType::Scalar:
      return ConfigValue(node.Scalar());
    default:
      return ConfigValue();
  }
}

// Reads a JSON settings document straight into values, event by event (Json keeps the members of
// an object in a list it searches for every new name, so a section of many keys would take time
// quadratic in their number). Members are found through an index instead; a repeated name keeps
// its first place and takes its last value, as in Json. Map keys are lower-cased except inside
// lists, where records keep their keys as written (they are matched without case later).
class ConfigJsonReader {
 public:
  // The document read; an error when it is not JSON or goes beyond the budget.
  Result<ConfigValue> read(std::string_view text) {
    std::string repaired;
    if (!valid_utf8(text)) {
      // Invalid UTF-8 inside strings reads as U+FFFD, as everywhere else JSON is read.
      repaired = to_valid_utf8(text);
      text = repaired;
    }
    const bool done = Json::sax_parse(text.begin(), text.end(), this);
    if (!error_.empty()) return fail(error_, Errc::kInvalidArgument);
    if (!done) return fail("invalid JSON", Errc::kInvalidArgument);
    return std::move(root_);
  }

  bool null() { return add(ConfigValue()); }
  bool boolean(bool v) { return add(ConfigValue(v)); }
  bool number_integer(Json::number_integer_t v) { return add(ConfigValue(static_cast<int64_t>(v))); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v > static_cast<Json::number_unsigned_t>(INT64_MAX)) return add(ConfigValue(fmt::to_string(v)));
    return add(ConfigValue(static_cast<int64_t>(v)));
  }
  bool number_float(Json::number_float_t v, const std::string&) { return add(ConfigValue(static_cast<double>(v))); }
  bool string(std::string& v) { return add(ConfigValue(std::move(v))); }
  bool binary(Json::binary_t&) { return add(ConfigValue()); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(std::string& name) {
    Frame& top = stack_.back();
    top.child_depth = top.depth + config_key_levels(name, top.lower_keys);
    auto [at, fresh] = top.index.try_emplace(name, top.map.size());
    if (fresh) top.map.emplace_back(std::move(name), ConfigValue());
    top.slot = at->second;
    return true;
  }
  bool end_object() {
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    if (top.lower_keys)
      for (auto& [k, v] : top.map) k = config_key_norm(k);
    return place(ConfigValue(std::move(top.map)));
  }
  bool end_array() {
    Frame top = std::move(stack_.back());
    stack_.pop_back();
    return place(ConfigValue(std::move(top.list)));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = std::string("invalid JSON: ") + e.what();
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    bool lower_keys = false;
    int depth = 0;        // the container's own level
    int child_depth = 0;  // the level of the value that comes next
    ConfigValue::Map map;
    ConfigValue::List list;
    std::unordered_map<std::string, std::size_t> index;  // member name -> place in map
    std::size_t slot = 0;                                 // the member whose value comes next
  };

  // The level of the next value: a map key adds one level per dotted part, a list item one.
  int next_depth() const { return stack_.empty() ? 0 : stack_.back().child_depth; }
  bool take_budget() {
    if (auto st = budget_.take(next_depth()); !st) {
      error_ = st.error().text();
      return false;
    }
    return true;
  }
  bool open(bool object) {
    if (!take_budget()) return false;
    Frame frame;
    frame.object = object;
    frame.depth = next_depth();
    frame.child_depth = frame.depth + 1;
    frame.lower_keys = object && (stack_.empty() || (stack_.back().object && stack_.back().lower_keys));
    stack_.push_back(std::move(frame));
    return true;
  }
  bool add(ConfigValue v) { return take_budget() && place(std::move(v)); }
  // Puts a finished value where it belongs: the root, the end of a list or the pending member.
  bool place(ConfigValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.object) {
      top.map[top.slot].second = std::move(v);
    } else {
      top.list.push_back(std::move(v));
    }
    return true;
  }

  ConfigBudget budget_;
  std::vector<Frame> stack_;
  ConfigValue root_;
  std::string error_;
};

// Text as a YAML scalar. Empty text and text with a carriage return are double-quoted: written
// plain, the first would read back as null and the second would lose its "\r".
void config_emit_yaml_text(YAML::Emitter& out, const std::string& s) {
  if (s.empty() || s.find('\r') != std::string::npos) {
    out << YAML::DoubleQuoted << s << YAML::Auto;
  } else {
    out << s;
  }
}

void config_emit_yaml(YAML::Emitter& out, const ConfigValue& v) {
  if (const auto* m = v.map_if()) {
    out << YAML::BeginMap;
    for (const auto& [k, item] : *m) {
      // A YAML reader takes an implicit key of at most 1024 characters, and escaping can make a
      // key four times longer than its bytes: longer keys are written in the explicit "? key" form.
      if (k.size() > 200) out << YAML::LongKey;
      out << YAML::Key;
      config_emit_yaml_text(out, k);
      out << YAML::Value;
      config_emit_yaml(out, item);
    }
    out << YAML::EndMap;
  } else if (const auto* l = v.list_if()) {
    out << YAML::BeginSeq;
    for (const auto& item : *l) config_emit_yaml(out, item);
    out << YAML::EndSeq;
  } else if (v.is_null()) {
    out << YAML::Null;
  } else if (const auto* s = v.text_if()) {
    config_emit_yaml_text(out, *s);
  } else {
    // Numbers, booleans and durations in their text form ("0.7", "true", "1m0s").
    out << v.to_string();
  }
}

Json config_to_json(const ConfigValue& v) {
  if (const auto* m = v.map_if()) {
    // Json keeps its members in a list searched from the start; members are appended to it
    // directly, and only a repeated name (possible in records read from YAML) goes through the
    // search, so that the last value counts in the first place as before.
    Json j = Json::object();
    auto& members = j.get_ref<Json::object_t&>();
    members.reserve(m->size());
    std::unordered_set<std::string_view> names;
    for (const auto& [k, item] : *m) {
      if (names.insert(k).second) {
        members.Container::emplace_back(k, config_to_json(item));
      } else {
        j[k] = config_to_json(item);
      }
    }
    return j;
  }
  if (const auto* l = v.list_if()) {
    Json j = Json::array();
    for (const auto& item : *l) j.push_back(config_to_json(item));
    return j;
  }
  if (v.is_null()) return nullptr;
  if (const auto* s = v.text_if()) return *s;
  if (const auto* b = v.bool_if()) return *b;
  if (const auto* i = v.int_if()) return *i;
  if (const auto* r = v.real_if()) return *r;
  return v.to_string();  // durations as text
}

bool config_valid_key(const std::string& key) {
  if (key.empty()) return false;
  for (const auto& part : split(key, "."))
    if (part.empty()) return false;
  return true;
}

// A key the reader would refuse: too long, or more segments than the file may nest.
Status config_check_key_size(std::string_view key) {
  if (key.size() > kConfigMaxKeyBytes) return failf(Errc::kInvalidArgument, "key is longer than {} bytes", kConfigMaxKeyBytes);
  if (std::ranges::count(key, '.') + 1 > kConfigMaxDepth)
    return failf(Errc::kInvalidArgument, "key has more than {} dotted parts", kConfigMaxDepth);
  return ok();
}

// Refuses settings that could not be written back as they were read: a key with an empty part
// (".a", "a..b", a null key), which the writer cannot nest, and a key that holds a value and
// also has keys below it ("a: 1" beside "a.b: 2", or one key written twice in a mapping, once with
// a list and once with a section), of which the writer would silently drop one.
Status config_check_leaves(const std::vector<std::pair<std::string, ConfigValue>>& leaves) {
  std::unordered_set<std::string_view> keys;
  for (const auto& leaf : leaves) {
    if (!config_valid_key(leaf.first))
      return failf(Errc::kInvalidArgument, "the settings hold the invalid key {}", go_quote(leaf.first));
    keys.insert(leaf.first);
  }
  for (const auto& leaf : leaves) {
    const std::string_view key = leaf.first;
    for (std::size_t dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.', dot + 1)) {
      if (keys.contains(key.substr(0, dot))) {
        return failf(Errc::kInvalidArgument, "the settings give \"{}\" a value and also keys below it (\"{}\")",
                     key.substr(0, dot), key);
      }
    }
  }
  return ok();
}

}  // namespace

Result<ConfigFormat> config_format_for_read(const std::filesystem::path& path) {
  std::string ext = to_lower(path.extension().string());
  if (ext == ".yaml" || ext == ".yml") return ConfigFormat::kYaml;
  if (ext == ".json") return ConfigFormat::kJson;
  std::string type = ext.empty() ? "" : ext.substr(1);
  return failf(Errc::kInvalidArgument, "unsupported config type {} (use .yaml, .yml or .json)", go_quote(type));
}

ConfigFormat config_format_for_write(const std::filesystem::path& path) {
  return to_lower(path.extension().string()) == ".json" ? ConfigFormat::kJson : ConfigFormat::kYaml;
}

std::optional<std::string> process_variable(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

ConfigStore::ConfigStore() : ConfigStore(process_variable) {}

ConfigStore::ConfigStore(EnvLookup env) : env_(std::move(env)) {}

void ConfigStore::reset() {
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  env_prefix_.clear();
  types_.clear();
  defaults_.clear();
  file_.clear();
  overrides_.clear();
  unsaved_.clear();
  ranges_.clear();
  order_.clear();
  seen_.clear();
  file_used_.clear();
}

void ConfigStore::note_key_locked(const std::string& key) {
  if (seen_.insert(key).second) order_.push_back(key);
}

std::optional<ConfigType> ConfigStore::type_of(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = types_.find(config_key_norm(key));
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

void ConfigStore::set_range(std::string_view key, double min, double max) {
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  ranges_[config_key_norm(key)] = {min, max};
}

Status ConfigStore::check_range(std::string_view key, const ConfigValue& value) const {
  std::shared_lock lock(mu_);
  return check_range_locked(config_key_norm(key), value);
}

Status ConfigStore::check_range_locked(const std::string& key, const ConfigValue& value) const {
  auto it = ranges_.find(key);
  if (it == ranges_.end()) return ok();
  auto n = config_to_real(value);
  if (!n) return wrap(fmt::format("invalid value for {}", key), n.error());
  const auto [min, max] = it->second;
  if (!(*n >= min && *n <= max))
    return failf(Errc::kInvalidArgument, "invalid value for {}: {} is outside {} to {}", key, value.to_string(), min, max);
  return ok();
}

void ConfigStore::declare(std::string_view key, ConfigType type) {
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  types_[config_key_norm(key)] = type;
}

void ConfigStore::set_default(std::string_view key, ConfigValue value, ConfigType type) {
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  std::string k = config_key_norm(key);
  types_[k] = type;
  defaults_[k] = std::move(value);
  note_key_locked(k);
}

void ConfigStore::set_env_prefix(std::string prefix) {
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  env_prefix_ = std::move(prefix);
}

Status ConfigStore::read_text(std::string_view text, ConfigFormat format) {
  ConfigValue root;
  if (format == ConfigFormat::kJson) {
    // The reader keeps its own stack and its budget stops it at the depth bound, so any nesting is
    // refused without recursion.
    auto v = ConfigJsonReader().read(text);
    if (!v) return fail(v.error());
    root = std::move(*v);
  } else {
    try {
      ConfigBudget budget;
      auto v = config_from_yaml(YAML::Load(std::string(text)), true, budget, 0);
      if (!v) return fail(v.error());
      root = std::move(*v);
    } catch (const YAML::Exception& e) {
      return fail(e.what(), Errc::kInvalidArgument);
    }
  }
  if (!root.is_null() && !root.is_map()) return fail("the settings are not a mapping of keys to values", Errc::kInvalidArgument);
  std::vector<std::pair<std::string, ConfigValue>> leaves;
  config_flatten("", root, leaves);
  if (auto st = config_check_leaves(leaves); !st) return st;
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  file_.clear();
  for (auto& [k, v] : leaves) {
    note_key_locked(k);
    file_[k] = std::move(v);
  }
  return ok();
}

Status ConfigStore::read_file(const std::filesystem::path& path, ConfigFormat format) {
  auto text = read_regular_file(path, kConfigMaxFileBytes);
  if (!text) return fail(text.error());
  if (auto st = read_text(*text, format); !st) return st;
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  file_used_ = path;
  return ok();
}

std::filesystem::path ConfigStore::file_used() const {
  std::shared_lock lock(mu_);
  return file_used_;
}

bool ConfigStore::is_known_locked(const std::string& key) const {
  return overrides_.contains(key) || file_.contains(key) || defaults_.contains(key);
}

bool ConfigStore::is_known(std::string_view key) const {
  std::shared_lock lock(mu_);
  return is_known_locked(config_key_norm(key));
}

std::optional<ConfigValue> ConfigStore::get_locked(const std::string& key) const {
  if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  if (file_.contains(key) || defaults_.contains(key)) {
    if (const auto name = env_name_locked(key)) {
      auto v = env_(*name);
      if (v && !v->empty()) return ConfigValue(*v);
    }
    if (auto it = file_.find(key); it != file_.end()) return it->second;
    return defaults_.at(key);
  }
  // A section: the values of the keys below it.
  const std::string prefix = key + ".";
  ConfigTreeBuilder section;
  bool any = false;
  for (const auto& k : order_) {
    if (!k.starts_with(prefix) || !is_known_locked(k)) continue;
    if (auto v = get_locked(k)) {
      section.insert(k.substr(prefix.size()), *v);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return ConfigValue(section.take());
}

std::optional<std::string> ConfigStore::env_name_locked(const std::string& key) const {
  if (env_prefix_.empty() || !env_) return std::nullopt;
  return to_upper(env_prefix_) + "_" + to_upper(replace_all(key, ".", "_"));
}

std::optional<std::string> ConfigStore::env_variable(std::string_view key) const {
  {
    std::shared_lock lock(mu_);
    if (!is_known_locked(config_key_norm(key))) return std::nullopt;
  }
  return env_variable_once_known(key);
}

std::optional<std::string> ConfigStore::env_variable_once_known(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto name = env_name_locked(config_key_norm(key));
  if (!name) return std::nullopt;
  auto v = env_(*name);
  if (!v || v->empty()) return std::nullopt;
  return name;
}

std::optional<ConfigValue> ConfigStore::get(std::string_view key) const {
  std::shared_lock lock(mu_);
  return get_locked(config_key_norm(key));
}

Status ConfigStore::set(std::string_view key, ConfigValue value) {
  const std::string k = config_key_norm(key);
  if (!config_valid_key(k)) return failf(Errc::kInvalidArgument, "invalid key {}", go_quote(key));
  if (auto st = config_check_key_size(k); !st) return wrap("invalid key", st.error());
  std::vector<std::pair<std::string, ConfigValue>> leaves;
  if (value.is_map()) {
    config_flatten(k, value, leaves);
  } else {
    leaves.emplace_back(k, std::move(value));
  }
  std::unique_lock lock(mu_);
  revision_.fetch_add(1, std::memory_order_relaxed);
  for (const auto& [leaf, v] : leaves) {
    // A section cannot take a single value: its keys would be lost.
    const std::string prefix = leaf + ".";
    auto below = [&](const auto& kv) { return kv.first.starts_with(prefix); };
    if (std::ranges::any_of(types_, below) || std::ranges::any_of(defaults_, below) ||
        std::ranges::any_of(file_, below) || std::ranges::any_of(overrides_, below))
      return failf(Errc::kInvalidArgument, "{} is a section, not a key: set one of the keys below it", leaf);
    // Nor can a key that holds a value have keys below it.
    for (std::size_t dot = leaf.find('.'); dot != std::string::npos; dot = leaf.find('.', dot + 1)) {
      const std::string parent = leaf.substr(0, dot);
      auto held = get_locked(parent);
      if (types_.contains(parent) || (held && !held->is_null() && !held->is_map()))
        return failf(Errc::kInvalidArgument, "{} holds a value, so {} cannot be set", parent, leaf);
    }
    if (auto t = types_.find(leaf); t != types_.end()) {
      if (auto st = config_check_type(v, t->second); !st)
        return wrap(fmt::format("invalid value for {} (expects {})", leaf, config_type_name(t->second)), st.error());
    }
    if (auto st = check_range_locked(leaf, v); !st) return st;
    if (auto st = config_check_key_size(leaf); !st) return wrap("invalid key", st.error());
  }
  for (auto& [leaf, v] : leaves) {
    note_key_locked(leaf);
    overrides_[leaf] = std::move(v);
    unsaved_[leaf] = ++sets_;
  }
  return ok();
}

std::vector<std::string> ConfigStore::all_keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& k : order_)
    if (is_known_locked(k)) keys.push_back(k);
  std::ranges::sort(keys);
  return keys;
}

ConfigValue ConfigStore::persisted_tree() const {
  std::shared_lock lock(mu_);
  return tree_locked(true);
}

ConfigValue ConfigStore::tree_locked(bool all_set) const {
  ConfigTreeBuilder root;
  for (const auto& k : order_) {
    const ConfigValue* v = nullptr;
    if (auto it = overrides_.find(k); it != overrides_.end() && (all_set || unsaved_.contains(k))) {
      v = &it->second;
    } else if (auto it2 = file_.find(k); it2 != file_.end()) {
      v = &it2->second;
    } else if (auto it3 = defaults_.find(k); it3 != defaults_.end()) {
      v = &it3->second;
    }
    if (v != nullptr) root.insert(k, *v);
  }
  return ConfigValue(root.take());
}

namespace {

Result<std::string> render_tree(const ConfigValue& tree, ConfigFormat format) {
  if (format == ConfigFormat::kJson) return json_dump_pretty(config_to_json(tree)) + "\n";
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    config_emit_yaml(out, tree);
    if (!out.good()) return failf(Errc::kGeneric, "write YAML: {}", out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const YAML::Exception& e) {
    return failf(Errc::kGeneric, "write YAML: {}", e.what());
  }
}

}  // namespace

Result<std::string> ConfigStore::render(ConfigFormat format) const { return render_tree(persisted_tree(), format); }

Result<ConfigStore::SaveImage> ConfigStore::render_unsaved(ConfigFormat format) const {
  SaveImage image;
  ConfigValue tree;
  {
    std::shared_lock lock(mu_);
    tree = tree_locked(false);
    image.laid = unsaved_;
  }
  auto text = render_tree(tree, format);
  if (!text) return fail(text.error());
  image.text = std::move(*text);
  return image;
}

void ConfigStore::mark_saved(const std::map<std::string, std::uint64_t>& laid) {
  std::unique_lock lock(mu_);
  for (const auto& [key, stamp] : laid) {
    if (auto it = unsaved_.find(key); it != unsaved_.end() && it->second == stamp) unsaved_.erase(it);
  }
}

void ConfigStore::drop_saved_sets() {
  std::unique_lock lock(mu_);
  const auto before = overrides_.size();
  std::erase_if(overrides_, [&](const auto& entry) { return !unsaved_.contains(entry.first); });
  if (overrides_.size() != before) revision_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zuvo::config
