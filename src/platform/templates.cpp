#include "platform/templates.hpp"

#include <fstream>
#include <sstream>

#include <kainjow/mustache.hpp>

namespace hotami::http {

namespace mstch = kainjow::mustache;

struct TemplateEngine::Compiled {
  explicit Compiled(const std::string& source) : tmpl(source) {}
  mstch::mustache tmpl;
  std::mutex mutex;  // rendering writes the template's error state
};

namespace {

mstch::data to_data(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      mstch::data out{mstch::data::type::object};
      for (const auto& [key, item] : value.items()) out.set(key, to_data(item));
      return out;
    }
    case nlohmann::json::value_t::array: {
      mstch::data out{mstch::data::type::list};
      for (const auto& item : value) out.push_back(to_data(item));
      return out;
    }
    case nlohmann::json::value_t::string: return mstch::data{value.get_ref<const std::string&>()};
    case nlohmann::json::value_t::boolean: return mstch::data{value.get<bool>()};
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return mstch::data{false};
    default: return mstch::data{value.dump()};  // numbers
  }
}

bool is_safe_name(const std::string& name) {
  std::filesystem::path p(name);
  if (name.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// Resolves partial tags to files of the engine's directory.
class FileContext : public mstch::context<std::string> {
 public:
  FileContext(const mstch::data* data, std::function<const std::string&(const std::string&)> load)
      : mstch::context<std::string>(data), load_(std::move(load)) {}

  const mstch::data* get_partial(const std::string& name) const override {
    auto it = loaded_.find(name);
    if (it == loaded_.end()) it = loaded_.emplace(name, mstch::data{load_(name)}).first;
    return &it->second;
  }

 private:
  std::function<const std::string&(const std::string&)> load_;
  mutable std::map<std::string, mstch::data> loaded_;
};

}  // namespace

TemplateEngine::TemplateEngine(std::filesystem::path dir) : dir_(std::move(dir)) {}
TemplateEngine::~TemplateEngine() = default;

std::string TemplateEngine::read_template(const std::string& name) const {
  if (!is_safe_name(name)) throw TemplateError("invalid template name: " + name);
  std::ifstream in(dir_ / name, std::ios::binary);
  if (!in) throw TemplateError("template not found: " + (dir_ / name).string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<TemplateEngine::Compiled> TemplateEngine::compiled(const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  auto c = std::make_shared<Compiled>(read_template(name));
  if (!c->tmpl.is_valid()) throw TemplateError(name + ": " + c->tmpl.error_message());
  cache_.emplace(name, c);
  return c;
}

const std::string& TemplateEngine::partial_source(const std::string& name) const {
  auto file = std::filesystem::path(name).has_extension() ? name : name + ".html";
  std::lock_guard lock(mutex_);
  if (auto it = partials_.find(file); it != partials_.end()) return it->second;
  return partials_.emplace(file, read_template(file)).first->second;
}

std::string TemplateEngine::render(const std::string& name, const nlohmann::json& context) const {
  auto merged = globals_;
  if (context.is_object())
    for (const auto& [key, value] : context.items()) merged[key] = value;
  auto data = to_data(merged);
  for (const auto& entry : functions_) {
    const TemplateFunction function = entry.second;  // clang 14 cannot capture a structured binding
    data.set(entry.first, mstch::lambda2{[function](const std::string& body, const mstch::renderer& render) {
               return mstch::html_escape(function(render(body)));
             }});
  }

  auto c = compiled(name);
  FileContext ctx(&data, [this](const std::string& partial) -> const std::string& { return partial_source(partial); });
  std::lock_guard lock(c->mutex);
  std::string out;
  try {
    out = c->tmpl.render(ctx);
  } catch (...) {
    clear_cache();  // the template may keep the failed render's error state
    throw;
  }
  if (!c->tmpl.is_valid()) {
    auto message = c->tmpl.error_message();
    clear_cache();
    throw TemplateError(name + ": " + message);
  }
  return out;
}

void TemplateEngine::set_global(const std::string& name, nlohmann::json value) { globals_[name] = std::move(value); }

void TemplateEngine::set_function(const std::string& name, TemplateFunction function) {
  functions_[name] = std::move(function);
}

void TemplateEngine::clear_cache() const {
  std::lock_guard lock(mutex_);
  cache_.clear();
  partials_.clear();
}

}  // namespace hotami::http
