/*
 * Answers HTTP requests on the loopback address from a JSON model held in memory, and records each
 * one. The constructor fills the model before it starts the loopback server, whose callback enters
 * handle(). That logs the request, lets answer() route it and change the model, and then lets
 * apply_override() alter the finished reply. One mutex guards the state shared by the tests and
 * the server; the public members that touch it and handle() take the lock, so the private helpers
 * expect it held. Code that changes a document must call changed(), because the bulk reply's ETag
 * and Last-Modified come from the version it raises.
 */
#include "rest_model_server.h"

#include <time.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

#include "loopback_server.h"
#include "vlx_http/http_constants.h"

namespace vlx_test {

namespace {

// These count as operations only under "mzl" and only in a GET of a single document; listing them
// advances nothing.
const std::set<std::string> k_operation_nouns = {"nbm_attach", "nbm_detach", "nbm_format",
                                                 "nbm_update"};

std::string to_json(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

bool from_json(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

Json::Value retval(int code) {
  Json::Value v(Json::objectValue);
  v["retval"] = code;
  return v;
}

// The raw path's segments after the leading "/"; "%2F" stays inside one.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  // Without a leading slash there are no segments, which answer() turns into a 404.
  if (path.empty() || path[0] != '/') {
    return out;
  }
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // "/mgmt/host/M1" gives "mgmt", "host", "M1"; "/mgmt/" gives "mgmt" and an empty segment,
    // which answer() rejects.
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                : slash - start));
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return out;
}

// A number without a fraction counts, 25.0 included; null, strings and 2.5 do not.
bool integral(const Json::Value& v) { return v.isInt64() || v.isUInt64(); }

}  // namespace

rest_model_server::rest_model_server(const std::string& fixture_json) {
  Json::Value fixture;
  if (!from_json(fixture_json, fixture) || !fixture.isObject()) {
    throw std::runtime_error("rest model fixture: not a JSON object");
  }
  for (const std::string& base : fixture.getMemberNames()) {
    const Json::Value& value = fixture[base];
    if (base == "relations") {
      if (!value.isObject()) {
        throw std::runtime_error("rest model fixture: relations must be an object");
      }
      for (const std::string& path : value.getMemberNames()) {
        // The key is kept as written and later compared with the raw request path, so it must be
        // escaped the way the client sends it.
        std::vector<std::string>& uuids = relations_[path];
        for (const Json::Value& u : value[path]) {
          uuids.push_back(u.asString());
        }
      }
      continue;
    }
    if (!value.isObject()) {
      throw std::runtime_error("rest model fixture: base " + base + " must map nouns to arrays");
    }
    // The entry is made even for a base without nouns, so that GET of the base answers 200.
    auto& nouns = model_[base];
    for (const std::string& noun : value.getMemberNames()) {
      if (!value[noun].isArray()) {
        throw std::runtime_error("rest model fixture: " + base + "/" + noun + " is no array");
      }
      // A noun with an empty array is filed too: its list is then [] and not a 404.
      collection& c = nouns[noun];
      for (const Json::Value& doc : value[noun]) {
        if (!doc.isObject() || !doc["uuid"].isString()) {
          throw std::runtime_error("rest model fixture: an object of " + noun + " has no uuid");
        }
        c.push_back(doc);
      }
    }
  }
  // Requests can arrive from here on, so the model must be complete; it was filled without the
  // lock because no callback could run yet.
  server_ = std::make_unique<loopback_server>(
      [this](const recorded_request& r) { return handle(r); });
  if (!server_->listening()) {
    throw std::runtime_error("rest model server: cannot listen on 127.0.0.1");
  }
}

// The callback uses this object's mutex and model, so the server is destroyed while they still
// exist.
rest_model_server::~rest_model_server() { server_.reset(); }

int rest_model_server::port() const { return server_->port(); }

std::shared_ptr<vlx::conn_endpoint> rest_model_server::endpoint() const {
  return std::make_shared<vlx::conn_endpoint>("127.0.0.1", port(), "http", "");
}

void rest_model_server::set_override(const std::string& method, const std::string& raw_path,
                                     rest_override o) {
  std::lock_guard lock(mutex_);
  // A second override for the same method and path replaces the first one whole, its remaining
  // count included.
  overrides_[{method, raw_path}] = std::move(o);
}

void rest_model_server::clear_overrides() {
  std::lock_guard lock(mutex_);
  overrides_.clear();
}

std::vector<rest_request_record> rest_model_server::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<rest_request_record> rest_model_server::requests(const std::string& method,
                                                             const std::string& raw_path) const {
  std::lock_guard lock(mutex_);
  std::vector<rest_request_record> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path == raw_path) {
      out.push_back(r);
    }
  }
  return out;
}

void rest_model_server::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

Json::Value rest_model_server::object(const std::string& base, const std::string& noun,
                                      const std::string& uuid) const {
  std::lock_guard lock(mutex_);
  auto b = model_.find(base);
  if (b == model_.end()) {
    return Json::Value();
  }
  auto n = b->second.find(noun);
  if (n == b->second.end()) {
    return Json::Value();
  }
  for (const Json::Value& doc : n->second) {
    if (doc["uuid"].asString() == uuid) {
      return doc;
    }
  }
  return Json::Value();
}

void rest_model_server::put_object(const std::string& base, const std::string& noun,
                                   const Json::Value& document) {
  std::lock_guard lock(mutex_);
  // The [] creates a missing base or noun, so a test can add kinds of object the fixture lacks.
  // Unlike a PUT, which merges, a known uuid has its document replaced whole and keeps its place
  // in the list.
  collection& c = model_[base][noun];
  if (Json::Value* doc = find_object(c, document["uuid"].asString())) {
    *doc = document;
  } else {
    c.push_back(document);
  }
  changed();
}

void rest_model_server::remove_object(const std::string& base, const std::string& noun,
                                      const std::string& uuid) {
  std::lock_guard lock(mutex_);
  collection* c = find_collection(base, noun);
  if (c == nullptr) {
    return;
  }
  c->erase(std::remove_if(c->begin(), c->end(),
                          [&](const Json::Value& d) { return d["uuid"].asString() == uuid; }),
           c->end());
  // The version rises once the collection exists, even if no document had the uuid.
  changed();
}

void rest_model_server::set_operation_script(const std::string& noun, operation_script script) {
  std::lock_guard lock(mutex_);
  scripts_[noun] = std::move(script);
}

// The clock is called from handle() with the mutex held, so it must not call back into this
// server: the mutex is not recursive.
void rest_model_server::set_timed_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(mutex_);
  timed_clock_ = std::move(clock);
}

// The version starts at 1, so the first tag is "model-1", its quotes included. answer() builds the
// same text itself because it already holds the mutex; the two formulas must stay equal, here and
// in last_modified().
std::string rest_model_server::etag() const {
  std::lock_guard lock(mutex_);
  return "\"model-" + std::to_string(version_) + "\"";
}

std::string rest_model_server::last_modified() const {
  std::lock_guard lock(mutex_);
  // One second per model version from a fixed day, so each change has its own.
  const time_t t = static_cast<time_t>(1767225600 + version_);
  struct tm tm_utc;
  gmtime_r(&t, &tm_utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
  return text;
}

void rest_model_server::changed() { ++version_; }

rest_model_server::collection* rest_model_server::find_collection(const std::string& base,
                                                                  const std::string& noun) {
  // Looking up with find() keeps a request for an unknown noun from creating it, which would turn
  // later 404s into empty lists.
  auto b = model_.find(base);
  if (b == model_.end()) {
    return nullptr;
  }
  auto n = b->second.find(noun);
  return n == b->second.end() ? nullptr : &n->second;
}

// The pointer leads into the vector, so it is good only until the collection grows or shrinks.
Json::Value* rest_model_server::find_object(collection& c, const std::string& uuid) {
  for (Json::Value& doc : c) {
    if (doc["uuid"].asString() == uuid) {
      return &doc;
    }
  }
  return nullptr;
}

// Does nothing for an operation not started or already holding a result. The document is not
// const, so [] adds a missing "progress_percent" as null, and the reply then shows it.
void rest_model_server::advance_operation(const std::string& noun, Json::Value& doc) {
  const Json::Value& progress = doc["progress_percent"];
  if (progress.isNull() || !doc["result_code"].isNull() || !integral(progress)) {
    return;
  }
  // A noun without a script gets the defaults, step 25 and result 0: progress 0 becomes 25, 50, 75
  // and 100 over four GETs, and the fourth also sets the result. Step 0 freezes the operation.
  const operation_script script = scripts_.count(noun) != 0 ? scripts_[noun] : operation_script{};
  if (script.step == 0) {
    return;
  }
  std::int64_t next;
  if (timed_clock_) {
    const Json::Value& start = doc["timestamp_start"];
    const std::int64_t started = integral(start) ? start.asInt64() : timed_clock_();
    // Timed progress is computed afresh, not added up: step 10, start 100 and clock 103 give 30. A
    // clock behind the start counts as no time passed.
    next = script.step * std::max<std::int64_t>(0, timed_clock_() - started);
  } else {
    next = progress.asInt64() + script.step;
  }
  // Keeps the value a percentage: 90 plus a step of 25 ends at 100.
  next = std::clamp<std::int64_t>(next, 0, 100);
  doc["progress_percent"] = Json::UInt(next);
  // Without a scripted result the operation stays at 100 with no result, and each further GET
  // still raises the version.
  if (next >= 100 && script.result_code) {
    doc["result_code"] = *script.result_code;
  }
  changed();
}

rest_model_server::reply rest_model_server::answer(const std::string& method,
                                                   const std::string& path,
                                                   const std::string& body,
                                                   const recorded_request& request) {
  namespace hc = vlx::http_constants;
  const reply not_found{404, to_json(retval(85)), {}};
  const std::vector<std::string> seg = split(path);
  // An empty segment anywhere is a 404, so "/mgmt/host/" is not the same as "/mgmt/host".
  if (seg.empty() || model_.count(seg[0]) == 0 ||
      std::any_of(seg.begin(), seg.end(), [](const std::string& s) { return s.empty(); })) {
    return not_found;
  }
  const std::string& base = seg[0];

  if (seg.size() == 1) {
    return method == hc::REQUEST_METHOD_GET ? reply{200, "{}", {}} : reply{405, to_json(retval(11)), {}};
  }
  const std::string& noun = seg[1];

  // Tested before the noun lookup, so a GET never reaches a noun called "bulk". It works for each
  // base in the model, not just "mgmt".
  if (seg.size() == 2 && noun == "bulk" && method == hc::REQUEST_METHOD_GET) {
    const std::string tag = "\"model-" + std::to_string(version_) + "\"";
    const time_t t = static_cast<time_t>(1767225600 + version_);
    struct tm tm_utc;
    gmtime_r(&t, &tm_utc);
    char modified[64];
    strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S GMT", &tm_utc);
    // If-None-Match, when present, decides alone: at version 3 the tag "model-2" gets the full
    // reply even if the date matches. The date is compared as text, so a later one does not match
    // either.
    const bool unchanged = request.has_header(hc::HEADER_IF_NONE_MATCH)
                               ? request.header(hc::HEADER_IF_NONE_MATCH) == tag
                               : request.has_header(hc::HEADER_IF_MODIFIED_SINCE) &&
                                     request.header(hc::HEADER_IF_MODIFIED_SINCE) == modified;
    reply r;
    // Set before the 304 branch, so both kinds of reply carry the validators.
    r.headers = {{hc::HEADER_E_TAG, tag}, {hc::HEADER_LAST_MODIFIED, modified}};
    if (unchanged) {
      r.status = 304;
      return r;
    }
    Json::Value all = retval(0);
    for (const auto& [name, docs] : model_[base]) {
      Json::Value list(Json::arrayValue);
      for (const Json::Value& d : docs) {
        list.append(d);
      }
      all[name] = list;
    }
    r.body = to_json(all);
    return r;
  }

  collection* c = find_collection(base, noun);
  if (seg.size() == 2) {
    if (method == hc::REQUEST_METHOD_GET) {
      if (c == nullptr) {
        return not_found;
      }
      Json::Value list(Json::arrayValue);
      for (const Json::Value& d : *c) {
        list.append(d["uuid"]);
      }
      return {200, to_json(list), {}};
    }
    if (method == hc::REQUEST_METHOD_POST) {
      Json::Value doc;
      if (!from_json(body, doc) || !doc.isObject() || !doc["uuid"].isString()) {
        return {400, to_json(retval(11)), {}};
      }
      // Only the base has to exist; a POST may introduce a new noun. This comes after the body
      // check, so a bad body leaves no empty noun behind.
      collection& target = model_[base][noun];
      if (find_object(target, doc["uuid"].asString()) != nullptr) {
        return {409, to_json(retval(11)), {}};
      }
      target.push_back(doc);
      changed();
      return {201, to_json(retval(0)), {}};
    }
    return {405, to_json(retval(11)), {}};
  }

  if (c == nullptr || seg.size() > 4) {
    return not_found;
  }
  // Decoded only after the split: "/mgmt/host/a%2Fb" names the uuid "a/b".
  const std::string uuid = hc::url_decode(seg[2]);
  Json::Value* doc = find_object(*c, uuid);
  if (doc == nullptr) {
    return not_found;
  }
  if (seg.size() == 4) {
    if (method != hc::REQUEST_METHOD_GET) {
      return {405, to_json(retval(11)), {}};
    }
    Json::Value list(Json::arrayValue);
    // The object must exist, but a relation the fixture does not list is an empty array with 200,
    // not a 404.
    auto rel = relations_.find(path);
    if (rel != relations_.end()) {
      for (const std::string& u : rel->second) {
        list.append(u);
      }
    }
    return {200, to_json(list), {}};
  }
  if (method == hc::REQUEST_METHOD_GET) {
    if (base == "mzl" && k_operation_nouns.count(noun) != 0) {
      // Advances before the document is written out, so the reply already shows the new progress.
      advance_operation(noun, *doc);
    }
    return {200, to_json(*doc), {}};
  }
  if (method == hc::REQUEST_METHOD_PUT) {
    Json::Value changes;
    if (!from_json(body, changes) || !changes.isObject()) {
      return {400, to_json(retval(11)), {}};
    }
    // The merge is shallow: a nested object in the body replaces the stored one whole, and a null
    // is stored as null.
    for (const std::string& name : changes.getMemberNames()) {
      (*doc)[name] = changes[name];
    }
    changed();
    return {200, to_json(retval(0)), {}};
  }
  if (method == hc::REQUEST_METHOD_DELETE) {
    // The pointer leads into the vector, so its distance from data() is the index to erase.
    c->erase(c->begin() + (doc - c->data()));
    changed();
    return {200, to_json(retval(0)), {}};
  }
  return {405, to_json(retval(11)), {}};
}

void rest_model_server::apply_override(const std::string& method, const std::string& path,
                                       reply& r) {
  auto it = overrides_.find({method, path});
  if (it == overrides_.end()) {
    return;
  }
  rest_override& o = it->second;
  // A spent override stays in the map at 0 and has no effect; a negative count never runs out. The
  // model has already acted by now, so a DELETE overridden with 500 has still removed its object.
  if (o.times == 0) {
    return;
  }
  if (o.times > 0) {
    --o.times;
  }
  if (o.status) {
    r.status = *o.status;
  }
  // Touches only a JSON object body; an array or an empty 304 body stays as it is. A body given in
  // the override comes later and wins.
  if (o.retval) {
    Json::Value doc;
    if (from_json(r.body, doc) && doc.isObject()) {
      doc["retval"] = *o.retval;
      r.body = to_json(doc);
    }
  }
  if (o.body) {
    r.body = *o.body;
  }
  // Names are matched exactly, case included. Content-Type cannot be left out this way, as
  // handle() adds it afterwards.
  for (const std::string& name : o.missing_headers) {
    r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                   [&](const auto& h) { return h.first == name; }),
                    r.headers.end());
  }
}

scripted_reply rest_model_server::handle(const recorded_request& request) {
  std::lock_guard lock(mutex_);
  rest_request_record record;
  record.method = request.method;
  record.path = request.target;
  record.body = request.body;
  const auto optional_header = [&](const char* name) -> std::optional<std::string> {
    return request.has_header(name) ? std::optional<std::string>(request.header(name))
                                    : std::nullopt;
  };
  record.content_type = optional_header("Content-Type");
  record.if_modified_since = optional_header("If-Modified-Since");
  record.if_none_match = optional_header("If-None-Match");
  record.cookie = optional_header("Cookie");
  // Logged before routing, so requests that end in an error or an override are recorded too.
  log_.push_back(record);

  reply r = answer(request.method, request.target, request.body, request);
  apply_override(request.method, request.target, r);
  std::string extra;
  // An empty body, such as that of a 304, goes out without a Content-Type.
  if (!r.body.empty()) {
    extra += "Content-Type: application/json\r\n";
  }
  for (const auto& [name, value] : r.headers) {
    extra += name + ": " + value + "\r\n";
  }
  return scripted_reply{reply_text(r.status, r.body, extra)};
}

}  // namespace vlx_test
