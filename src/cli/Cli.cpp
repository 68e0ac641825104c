#include "cli/Cli.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <ostream>
#include <string_view>

#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>

#include "base/Files.h"
#include "base/LoopWait.h"
#include "base/Version.h"
#include "cli/OutputQueue.h"
#include "link/WireTrace.h"
#include "base/ServiceManager.h"
#include "cli/PortsCommand.h"
#include "cli/RecordsCommands.h"
#include "cli/RunReport.h"
#include "project/ProjectFile.h"
#include "base/PollEventLoop.h"
#include "base/Format.h"
#include "base/ScriptedDialogService.h"
#include "chips/Catalogue.h"
#include "chips/ChipDialog.h"
#include "chips/ChipSettings.h"
#include "chips/ObjectLoad.h"
#include "image/MemoryImage.h"
#include "records/RecordKeeper.h"
#include "records/RecordSettings.h"
#include "station/EventJson.h"
#include "service/StationService.h"
#include "station/Station.h"
#include "ui/MainWindowModel.h"
#include "ui/ReadAddressDialog.h"

namespace tarvel {
namespace {

constexpr const char* kUsage =
    "usage: tarvelctl [--dir DIR] [--json] [--answer BUTTON] [--records URL] [--station NAME] ACTION [ACTION ...]\n"
    "       tarvelctl [--dir DIR] [--records URL] records [--since TIME] [--until TIME] [--unit K]\n"
    "                 [--serial N] [--result ok|failed] [--station NAME] [--started-by NAME]\n"
    "                 [--format json|csv]\n"
    "       tarvelctl [--dir DIR] [--records URL] report [--since TIME] [--until TIME] [--unit K]\n"
    "                 [--station NAME] [--started-by NAME] [--by unit|chip|day|station|started-by]\n"
    "                 [--json]\n"
    "       tarvelctl [--dir DIR] [--json] ports [--write]\n"
    "actions:\n"
    "  chips                 list the chip catalogue (--json: every entry with its derived settings)\n"
    "  chip NAME             the derived settings of the first catalogue entry of that name\n"
    "  chip V:LIST:I         the same for entry I of vendor V's list (LIST as the List column of chips\n"
    "                        shows it; also KF8xxx or KF32xx for vendor 5, or empty for a vendor of one\n"
    "                        list), e.g. chip 5:KF32:48, chip 5:KF32xx:48, chip 8::1\n"
    "  select NAME|V:LIST:I  confirm a chip, as the chip dialog's OK\n"
    "  load FILE [--offset ADDR]   load an object file, clearing the images (--offset: BIN file address)\n"
    "  load-more FILE [--offset ADDR]  load another file into the current images\n"
    "  load-eep FILE         load an EEP data file\n"
    "  load-bsl FILE         load boot-loader data\n"
    "  save FILE             save the flash window: .bin, .hex, .s19 or .mot\n"
    "  save-eep FILE         save the EEP data as binary\n"
    "  set CONTROL=VALUE     set a main-window control as a user would and run its handler\n"
    "  state [CONTROL ...]   control states (value, caption, visible, enabled) as JSON\n"
    "  view flash|eep|option [FIRST[:COUNT]]   rows of a data view as the grid shows them\n"
    "  show-option-data      the \"Show Option Data\" menu command\n"
    "  find                  search the units (as \"查找并连接设备\") and wait for their answers\n"
    "  download, auto, blank-check, erase, program, verify, write-option, write-eep\n"
    "                        run the command on every connected unit and wait until all are idle\n"
    "  read-flash, read-eep, read-option, read-checksum, read-info, read-range ADDR LEN\n"
    "                        the Read menu, on unit 1\n"
    "  offline               hand the units over to off-line programming\n"
    "  project-save FILE, project-load FILE   save or load the whole set-up (.pmw)\n"
    "  set-option-bytes CONTROL=VALUE ...   the chip family's option dialog: set its controls (item\n"
    "                        index, or text for passwords) and press OK\n"
    "  upgrade               \"Do Firmware Upgrade\" on every unit found, then wait\n"
    "  unattended PROJECT [OFF]   the program's command-line mode: find the units, load the project,\n"
    "                        download it into every unit (with OFF: leave them in host mode, write\n"
    "                        ResDW.Txt and end); must be the only action\n"
    "  wait SECONDS          keep the loop running (units programming on their own report meanwhile)\n"
    "  serve                 the station service: keep the units and serve the HTTP API, the event\n"
    "                        stream and the page (--listen) until SIGTERM or SIGINT; with TLS,\n"
    "                        SIGHUP reads the certificate and key again\n"
    "options:\n"
    "  --dir DIR             program directory (settings, log and result files); default: the\n"
    "                        directory of tarvelctl when it is run from where it was built, else\n"
    "                        $XDG_DATA_HOME/tarvel200 (~/.local/share/tarvel200)\n"
    "  --json                stdout is a JSON Lines stream: one object per event (units found,\n"
    "                        operations started, phases, progress, results, parts, boxes, listings)\n"
    "                        and a closing summary; the panel's lines go to stderr\n"
    "  --answer BUTTON       answer every message box with OK, Abort, Yes, No or Cancel\n"
    "  --records URL         where production records go: sqlite:PATH, postgresql://... or off\n"
    "                        (default: records.conf in DIR, else sqlite:DIR/records.sqlite3)\n"
    "  --station NAME        the station's name in the records (default: the host name)\n"
    "  --trace FILE          write every frame sent to and received from the units into FILE (a\n"
    "                        line each: time in microseconds, unit, direction, what it is, its bytes;\n"
    "                        at 64 MiB FILE becomes FILE.1 and a new one begins)\n"
    "  --listen ADDR:PORT    where serve listens (default 127.0.0.1:8420; another address than\n"
    "                        loopback needs a token on every request, see station.token)\n"
    "  --project-dir DIR     the directory serve loads project files from (default: the program\n"
    "                        directory)\n"
    "  --tls-cert FILE       serve over HTTPS only, with this PEM certificate (chain)\n"
    "  --tls-key FILE        and this PEM private key (not readable by every user)\n"
    "  --config FILE         options from FILE, NAME=VALUE lines (dir, records, station, trace,\n"
    "                        listen, project-dir, tls-cert, tls-key, answer); the command line's win\n"
    "  --version             print the version and end\n"
    "ports lists the serial ports that could be units' (driver, /dev/serial/by-id name, USB serial\n"
    "number, free or busy and by whom, no permission); --write writes ConfigKqn.ini in DIR listing\n"
    "the units' ports by their by-id names, which stay the same when units are plugged in again.\n"
    "records lists the production records (JSON Lines or CSV); report sums them up: yield, first-pass\n"
    "yield, parts per hour, failures by status code. TIME: 2026-12-13 (UTC), 2026-12-13T08:00:00Z,\n"
    "or with its offset, 2026-12-13T09:00:00+01:00.\n"
    "exit status: 0 all went well; 1 a unit failed or none was there to work; 2 bad input (a usage\n"
    "error, a file that could not be loaded, an error or warning box); 3 stdout or stderr could not\n"
    "be written; 4 a production record could not be stored (no unit was started after it)\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Action {
  std::vector<std::string> words;  // name and operands
  std::optional<std::string> offset;
};

struct Options {
  std::optional<std::string> dir;
  std::optional<std::string> records, station;
  std::optional<std::string> listen, projectDir, tlsCert, tlsKey, trace;
  bool json = false;
  std::optional<Button> answer;
  std::vector<Action> actions;
};

// How many operands each action takes; -1 for a variable count (the operands that follow, up to the
// next action name or option).
int OperandCount(std::string_view action) {
  static const std::pair<std::string_view, int> kActions[] = {
      {"chips", 0},    {"chip", 1},     {"select", 1}, {"load", 1},  {"load-more", 1},        {"load-eep", 1},
      {"load-bsl", 1}, {"save", 1},     {"save-eep", 1}, {"set", 1}, {"state", -1}, {"view", -1},
      {"show-option-data", 0}, {"find", 0}, {"download", 0}, {"auto", 0}, {"blank-check", 0}, {"erase", 0},
      {"program", 0}, {"verify", 0}, {"write-option", 0}, {"write-eep", 0}, {"offline", 0}, {"wait", 1},
      {"read-flash", 0}, {"read-eep", 0}, {"read-option", 0}, {"read-checksum", 0}, {"read-info", 0},
      {"read-range", 2}, {"project-save", 1}, {"project-load", 1}, {"unattended", -1},
      {"set-option-bytes", -1}, {"upgrade", 0}, {"serve", 0},
  };
  for (const auto& [name, n] : kActions)
    if (name == action) return n;
  return -2;
}

bool IsActionName(std::string_view word) { return OperandCount(word) != -2; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance of two words, letter case ignored.
size_t Distance(std::string_view a, std::string_view b) {
  const std::string x = Upper(a), y = Upper(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

// The closest of `candidates` to `word` (at most three, each close enough to be a slip), as "a, b or c".
std::string Closest(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::pair<size_t, std::string>> near;
  const size_t limit = std::max<size_t>(2, word.size() / 3);
  for (const std::string& c : candidates) {
    const size_t d = Distance(word, c);
    // A name that begins with what was typed is close too ("SC95F75" for "SC95F750x").
    const bool prefix = word.size() >= 3 && Upper(c).starts_with(Upper(word));
    if (d <= limit || prefix) near.emplace_back(prefix ? std::min(d, limit) : d, c);
  }
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  near.erase(std::unique(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.second == b.second; }),
             near.end());
  if (near.size() > 3) near.resize(3);
  std::string out;
  for (size_t i = 0; i < near.size(); ++i) out += (i == 0 ? "" : i + 1 == near.size() ? " or " : ", ") + near[i].second;
  return out;
}

std::vector<std::string> ActionNames() {
  return {"chips",         "chip",         "select",     "load",        "load-more",   "load-eep",
          "load-bsl",      "save",         "save-eep",   "set",         "state",       "view",
          "show-option-data", "find",      "download",   "auto",        "blank-check", "erase",
          "program",       "verify",       "write-option", "write-eep", "offline",     "wait",
          "read-flash",    "read-eep",     "read-option", "read-checksum", "read-info", "read-range",
          "project-save",  "project-load", "unattended", "set-option-bytes", "upgrade", "serve"};
}

Options ParseArgs(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError("option " + a + " needs a value");
      return args[++i];
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--dir") {
      o.dir = value();
    } else if (a == "--records") {
      o.records = value();
    } else if (a == "--station") {
      o.station = value();
    } else if (a == "--trace") {
      o.trace = value();
    } else if (a == "--listen") {
      o.listen = value();
    } else if (a == "--project-dir") {
      o.projectDir = value();
    } else if (a == "--tls-cert") {
      o.tlsCert = value();
    } else if (a == "--tls-key") {
      o.tlsKey = value();
    } else if (a == "--answer") {
      const std::string& name = value();
      static const std::array<std::string_view, 5> kButtons = {"OK", "Abort", "Yes", "No", "Cancel"};
      if (std::find(kButtons.begin(), kButtons.end(), name) == kButtons.end())
        throw UsageError("--answer takes OK, Abort, Yes, No or Cancel, not \"" + name + "\"");
      o.answer = ButtonFromName(name);
    } else if (a == "--offset") {
      const std::string& v = value();
      if (o.actions.empty() || (o.actions.back().words[0] != "load" && o.actions.back().words[0] != "load-more"))
        throw UsageError("--offset belongs to a load or load-more action");
      o.actions.back().offset = v;
    } else if (a.starts_with("--")) {
      throw UsageError("unknown option " + a);
    } else {
      const int n = OperandCount(a);
      if (n == -2) {
        const std::string near = Closest(a, ActionNames());
        throw UsageError("unknown action \"" + a + "\"" + (near.empty() ? "" : "; did you mean " + near + "?"));
      }
      Action action{{a}, std::nullopt};
      if (n >= 0) {
        for (int k = 0; k < n; ++k) {
          if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
            throw UsageError("action " + a + " needs " + std::to_string(n) + " operand(s)");
          action.words.push_back(args[++i]);
        }
      } else {
        while (i + 1 < args.size() && !args[i + 1].starts_with("--") && !IsActionName(args[i + 1]))
          action.words.push_back(args[++i]);
      }
      o.actions.push_back(std::move(action));
    }
  }
  if (o.actions.empty()) throw UsageError("no action given");
  const bool serves = std::any_of(o.actions.begin(), o.actions.end(), [](const Action& x) { return x.words[0] == "serve"; });
  if ((o.listen || o.projectDir || o.tlsCert || o.tlsKey) && !serves)
    throw UsageError("--listen, --project-dir, --tls-cert and --tls-key belong to serve");
  if (o.tlsCert.has_value() != o.tlsKey.has_value()) throw UsageError("--tls-cert and --tls-key go together");
  if (serves && o.actions.back().words[0] != "serve") throw UsageError("serve must be the last action (it runs until a signal ends it)");
  return o;
}

// A catalogue entry with the settings it derives on a freshly started program.
struct DerivedEntry {
  CatalogueEntry entry;
  ChipSettings settings;
  std::array<uint8_t, kOptionDataSize> optionData;
};

DerivedEntry Derive(const CatalogueEntry& e) {
  DerivedEntry d{e, StartupChipSettings(), {}};
  d.optionData.fill(0xFF);  // the option data of a freshly started program
  SelectChip(d.settings, d.optionData, e.chip);
  return d;
}

std::string LowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

nlohmann::ordered_json ToJson(const DerivedEntry& d) {
  nlohmann::ordered_json j;
  j["VendorIndex"] = d.entry.chip.VendorIndex;
  j["List"] = std::string(d.entry.list->subList);
  j["ListIndex"] = d.entry.chip.ListIndex;
  j["ChipName"] = d.entry.chip.ChipName;
  for (const SettingsField& f : SettingsFields(d.settings)) j[f.name] = f.value;
  j["OptionData64"] = LowerHex(std::span<const uint8_t>(d.optionData.data(), 64));
  j["SizeText"] = FlashSizeText(d.settings);
  return j;
}

CatalogueEntry ResolveChip(const std::string& spec) {
  // V:LIST:I names one entry; anything else is a chip name.
  const size_t c1 = spec.find(':');
  if (c1 == std::string::npos) {
    if (auto e = FindChipByName(spec)) return *e;
    // Names as people type them: any letter case; the first entry of that name, as by exact name.
    const std::vector<CatalogueEntry> all = AllCatalogueEntries();
    for (const CatalogueEntry& e : all)
      if (Upper(e.chip.ChipName) == Upper(spec)) return e;
    std::vector<std::string> names;
    for (const CatalogueEntry& e : all) names.push_back(e.chip.ChipName);
    const std::string near = Closest(spec, names);
    throw UsageError("\"" + spec + "\" is not in the chip catalogue" +
                     (near.empty() ? std::string(" (see: tarvelctl chips)") : "; did you mean " + near + "?"));
  }
  const size_t c2 = spec.find(':', c1 + 1);
  if (c2 == std::string::npos) throw UsageError("chip \"" + spec + "\": expected V:LIST:I");
  auto number = [&](std::string_view text, const char* what) {
    int v = -1;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty())
      throw UsageError("chip \"" + spec + "\": " + what + " is not a number");
    return v;
  };
  const std::string_view sv(spec);
  const int vendor = number(sv.substr(0, c1), "the vendor");
  const std::string_view list = sv.substr(c1 + 1, c2 - c1 - 1);
  const int index = number(sv.substr(c2 + 1), "the list index");
  if (vendor < 0 || vendor >= kVendorCount)
    throw UsageError("chip \"" + spec + "\": vendor must be 0.." + std::to_string(kVendorCount - 1));
  auto e = FindChipByIndex(static_cast<uint8_t>(vendor), list, index);
  if (!e) {
    if (vendor == 5 && list != "KF8xxx" && list != "KF32xx")
      throw UsageError("chip \"" + spec + "\": vendor 5 has the lists KF8xxx and KF32xx");
    if (vendor != 5 && !list.empty())
      throw UsageError("chip \"" + spec + "\": only vendor 5 has named lists; leave LIST empty");
    throw UsageError("chip \"" + spec + "\": no entry " + std::to_string(index) + " in that list");
  }
  return *e;
}

void PrintCatalogue(JsonLines* json, std::ostream& out) {
  const std::vector<CatalogueEntry> entries = AllCatalogueEntries();
  if (json) {
    for (const CatalogueEntry& e : entries) json->write("chip", ToJson(Derive(e)));
    return;
  }
  out << "V  List   Idx  Chip              Flash KB  EEP bytes  Flash window\n";
  for (const CatalogueEntry& e : entries) {
    const DerivedEntry d = Derive(e);
    out << Format("%-2d %-6s %3d  %-16s  %8d  %9d  0x%0.8x-0x%0.8x\n", e.chip.VendorIndex, e.list->family,
                  e.chip.ListIndex, e.chip.ChipName, d.settings.FlashSizeKB, d.settings.EepSize, d.settings.FlashStart,
                  d.settings.FlashEnd);
  }
  out << entries.size() << " entries\n";
}

void PrintChip(JsonLines* json, const std::string& spec, std::ostream& out) {
  const DerivedEntry d = Derive(ResolveChip(spec));
  if (json) {
    json->write("chip", ToJson(d));
    return;
  }
  out << Format("%s: vendor %d (%s), %s list, entry %d\n", d.entry.chip.ChipName, d.entry.chip.VendorIndex,
                VendorLabel(d.entry.chip.VendorIndex), d.entry.list->family, d.entry.chip.ListIndex);
  for (const SettingsField& f : SettingsFields(d.settings))
    out << Format("  %-17s %10d  0x%0.8x\n", f.name, f.value, f.value);
  out << Format("  %-17s %s\n", "OptionData[0..63]", LowerHex(std::span<const uint8_t>(d.optionData.data(), 64)));
  out << Format("  %-17s %s\n", "SizeText", FlashSizeText(d.settings));
}

// ---- the window's state -------------------------------------------------------------------------------

std::string_view KindName(ControlKind k) {
  switch (k) {
    case ControlKind::Button: return "button";
    case ControlKind::CheckBox: return "checkbox";
    case ControlKind::RadioGroup: return "radiogroup";
    case ControlKind::SpinEdit: return "spinedit";
    case ControlKind::Edit: return "edit";
    case ControlKind::Label: return "label";
    case ControlKind::MenuItem: return "menuitem";
    case ControlKind::Page: return "page";
    case ControlKind::Panel: return "panel";
    case ControlKind::Gauge: return "gauge";
    case ControlKind::ComboBox: return "combobox";
    case ControlKind::ListBox: return "listbox";
  }
  return "control";
}

nlohmann::ordered_json ControlJson(Control& c) {
  nlohmann::ordered_json j;
  j["kind"] = std::string(KindName(c.kind));
  if (auto* b = dynamic_cast<CheckBox*>(&c)) j["value"] = b->checked;
  if (auto* r = dynamic_cast<RadioGroup*>(&c)) {
    j["value"] = r->itemIndex;
    j["items"] = r->items;
  }
  if (auto* s = dynamic_cast<SpinEdit*>(&c)) {
    j["value"] = s->value;
    j["min"] = s->minValue;
    j["max"] = s->maxValue;
  }
  if (auto* e = dynamic_cast<EditControl*>(&c)) j["value"] = e->text;
  if (auto* l = dynamic_cast<LabelControl*>(&c)) j["value"] = l->text;
  if (auto* g = dynamic_cast<PageGroup*>(&c)) j["value"] = g->activePage;
  if (auto* cb = dynamic_cast<ComboBoxControl*>(&c)) {
    j["value"] = cb->text;
    j["items"] = cb->items;
  }
  if (auto* g = dynamic_cast<GaugeControl*>(&c)) {
    j["value"] = g->progress;
    j["max"] = g->maxValue;
    j["top"] = g->top;
  }
  if (auto* m = dynamic_cast<MenuItem*>(&c); m && !m->shortcut.empty()) j["shortcut"] = m->shortcut;
  j["caption"] = c.caption;
  if (!c.hint.empty()) j["hint"] = c.hint;
  j["visible"] = c.visible;
  j["enabled"] = c.enabled;
  j["usable"] = Usable(c);
  return j;
}

void PrintState(MainWindowModel& w, const std::vector<std::string>& names, JsonLines* json, std::ostream& out) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (names.empty()) {
    for (Control* c : w.Controls()) j[c->name] = ControlJson(*c);
    nlohmann::ordered_json panels = nlohmann::ordered_json::array();
    for (const StatusPanel& p : w.StatusBar1) panels.push_back(p.text);
    j["StatusBar1"] = panels;
  }
  for (const std::string& n : names) {
    if (n == "StatusBar1") {
      nlohmann::ordered_json panels = nlohmann::ordered_json::array();
      for (const StatusPanel& p : w.StatusBar1) panels.push_back(p.text);
      j[n] = panels;
      continue;
    }
    Control* c = w.FindControl(n);
    if (!c) throw UsageError("state: no control named " + n);
    j[n] = ControlJson(*c);
  }
  if (json) {
    json->write("state", {{"controls", std::move(j)}});
    return;
  }
  out << j.dump(2) << '\n';
}

void PrintView(JsonLines* json, MainWindowModel& w, const std::vector<std::string>& operands, std::ostream& out) {
  if (operands.empty() || operands.size() > 2) throw UsageError("view takes flash, eep or option and an optional FIRST[:COUNT]");
  const DataView* view = operands[0] == "flash"    ? &w.HexViewer
                         : operands[0] == "eep"    ? &w.EEPDataView
                         : operands[0] == "option" ? &w.CfgDataView
                                                   : nullptr;
  if (!view) throw UsageError("view: \"" + operands[0] + "\" is not flash, eep or option");
  int first = 0, count = view->rowCount();
  if (operands.size() == 2) {
    const std::string& r = operands[1];
    const size_t colon = r.find(':');
    auto number = [&](std::string_view t) {
      int v = -1;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || v < 0) throw UsageError("view: bad row range \"" + r + "\"");
      return v;
    };
    first = number(std::string_view(r).substr(0, colon));
    count = colon == std::string::npos ? view->rowCount() - first : number(std::string_view(r).substr(colon + 1));
  }
  const int last = std::min(view->rowCount(), first + std::max(count, 0));
  if (json) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (int r = first; r < last; ++r) {
      const ViewRow row = view->Row(r);
      rows.push_back(std::vector<std::string>(row.begin(), row.end()));
    }
    json->write("view", {{"view", operands[0]}, {"rows", std::move(rows)}});
    return;
  }
  for (int r = first; r < last; ++r) {
    const ViewRow row = view->Row(r);
    std::string line = row[0];
    for (int i = 1; i <= 16; ++i) line += " " + (row[static_cast<size_t>(i)].empty() ? std::string("  ") : row[static_cast<size_t>(i)]);
    line += "  " + row[17];
    out << line << '\n';
  }
}

// Where a run's output goes: the panel's lines, boxes and notes to stdout or stderr, the event stream to
// stdout with --json, and the status of the units on a terminal, which is erased before anything else is
// written there.
struct Output {
  std::ostream& out;       // results on stdout (listings, the stream)
  std::ostream& err;       // messages on stderr (boxes, notes, errors, the summary)
  std::ostream& outLines;  // the panel's lines, on stdout or (with --json) on stderr; may be dropped
  std::ostream& errLines;  // when a reader falls far behind (they are in the log file)
  OutputQueue* queue = nullptr;
  std::optional<JsonLines> json;
  std::optional<TerminalStatus> terminal;

  JsonLines* stream() { return json ? &*json : nullptr; }
  void clearStatus() {
    if (terminal) terminal->erase();
  }
  // The status block is drawn only while the reader keeps up, so that no redraw waits in the queue.
  bool statusWelcome() const { return terminal && (!queue || queue->pending() < OutputQueue::kProgressLimit / 4); }
  // A line for people on stderr (also in the stream as a note, a warning or an error).
  void say(std::string_view type, const std::string& text) {
    clearStatus();
    err << "tarvelctl: " << (type == "note" ? "note: " : type == "warning" ? "warning: " : "") << text << '\n'
        << std::flush;
    if (json) json->write(type, {{"message", text}});
  }
};

// The dialog service of a run without a window: boxes go to stderr as "[box:KIND] text" and are answered
// with the default button or with --answer; file dialogs and modal dialogs are answered by the action.
class ConsoleDialogService : public ScriptedDialogService {
 public:
  ConsoleDialogService(Output& output, std::optional<Button> answer) : answer_(answer) {
    onBox = [this, &output](const MessageBox& box, Button answered) {
      output.clearStatus();
      output.err << "[box:" << BoxKindName(box.kind) << "] " << box.text << '\n';
      if (output.json)
        output.json->write("box", {{"kind", std::string(BoxKindName(box.kind))},
                                   {"text", box.text},
                                   {"answer", std::string(ButtonName(answered))}});
      if (box.kind == BoxKind::Error || box.kind == BoxKind::Warning) errorShown = true;
      if (service) service->publishBox(BoxKindName(box.kind), box.text, ButtonName(answered));
    };
  }
  Button messageBox(const MessageBox& box) override {
    if (answer_) answerBox(*answer_);
    return ScriptedDialogService::messageBox(box);
  }
  // An error or warning box was shown: the input was bad (a file that cannot be loaded, data that does
  // not fit), which makes the exit status 2.
  bool errorShown = false;
  // While the station serves, its clients see every box too.
  StationService* service = nullptr;

 private:
  std::optional<Button> answer_;

 public:
  // The user said OK to every box on the command line (not left to the default).
  bool okGiven() const { return answer_ == Button::OK; }
};

// Set by SIGTERM and SIGINT: the run ends as the window closes (ports first, then the log).
std::atomic<int> gStopSignal{0};
// While the station serves TLS, SIGHUP asks for its certificate to be read again instead.
std::atomic<bool> gHangupReloads{false};
std::atomic<bool> gReloadAsked{false};

void OnStopSignal(int signal) {
  if (signal == SIGHUP && gHangupReloads)
    gReloadAsked = true;
  else
    gStopSignal = signal;
}

class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

class OutputFailed : public std::runtime_error {
 public:
  OutputFailed() : std::runtime_error("output failed") {}
};

// A production record could not be stored: nothing more may be programmed.
class RecordsFailed : public std::runtime_error {
 public:
  RecordsFailed() : std::runtime_error("records failed") {}
};

int SaveFilterIndex(const std::string& path) {
  const std::string ext = UpperExtension(path);
  if (ext == ".BIN") return 1;
  if (ext == ".HEX") return 2;
  if (ext == ".S19" || ext == ".MOT") return 3;
  throw UsageError("save " + path + ": the extension must be .bin, .hex, .s19 or .mot");
}

struct RunContext {
  EventLoop& loop;
  Station& station;
  MainWindowModel& window;
  Output& output;
  ConsoleDialogService& dialogs;
  RunReport& report;
  StationService* service = nullptr;
  bool unitFailure = false;

  // Keeps the loop running until `done` holds or `limit` passes, with the units' status on a terminal.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit, bool showStatus = true) {
    auto lastDraw = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const bool finished = RunLoopUntil(loop, [&] { return stopRequested() || done(); }, limit, [&] {
      if (!showStatus || !output.statusWelcome()) return;
      const auto now = std::chrono::steady_clock::now();
      if (now - lastDraw < std::chrono::milliseconds(200)) return;
      lastDraw = now;
      output.terminal->draw(report.statusLines(station.Ops.unitCount, EventClock::now()));
    });
    output.clearStatus();
    if (gStopSignal != 0) throw Interrupted();
    if (outputFailed()) throw OutputFailed();
    return finished;
  }
  // stdout or stderr cannot be written any more: the run ends, as it would by a signal.
  bool outputFailed() const {
    return output.queue && (!output.queue->error(OutputQueue::Stream::Out).empty() ||
                            !output.queue->error(OutputQueue::Stream::Err).empty());
  }
  bool stopRequested() const { return gStopSignal != 0 || outputFailed(); }

  void unitFailed(const std::string& text) {
    output.say("error", text);
    unitFailure = true;
  }
  // A refusal as the window shows it: its box (an error box makes the exit status 2).
  void showRefusal(const Outcome& outcome) {
    if (outcome.refused() && !outcome.refusal().text.empty()) dialogs.box(outcome.refusal().box, outcome.refusal().text);
  }
  // A search still running (its answers, the upgrades it started, the search after them) ends first.
  void settleSearch() { runUntil([&] { return !station.searching(); }, std::chrono::hours(24)); }
};

// The units that did not answer a search, as "C2 (/dev/pts/4), C3 (/dev/pts/5)".
std::string MissingUnits(const Station& station) {
  std::string out;
  for (int i = 0; i < station.Ops.unitCount && i < kChannelCount; ++i) {
    if (station.Ops.channel(i).connected) continue;
    const std::string port = i < static_cast<int>(station.ports().size()) ? station.ports()[static_cast<size_t>(i)] : "?";
    out += (out.empty() ? "" : ", ") + Format("C%d (%s)", i + 1, port);
  }
  return out;
}

// The units' part of a command: waits until every unit it started is idle again. Each unit's result
// comes from its events; a command that reached no unit did nothing, which is a failure too. A command
// the station refused did not run: its box says why (bad input, exit status 2), or the records failing.
void RunUnits(RunContext& run, const std::string& action, const std::function<Outcome()>& start) {
  run.settleSearch();
  run.report.mark();
  const Outcome outcome = start();
  run.showRefusal(outcome);
  if (outcome.refused()) {
    switch (outcome.refusal().reason) {
      case RefusalReason::RecordsFailing: throw RecordsFailed();
      case RefusalReason::NoUnit: break;
      default: throw UsageError(action + ": the command did not run (see the message above)");
    }
  }
  // Error boxes while the units work are their results (a verify difference, ...): a unit failure, told
  // by the unit's result, not an error of the command line.
  const bool errorBefore = run.dialogs.errorShown;
  run.runUntil([&] { return !run.station.Ops.AnyBusy(); }, std::chrono::hours(24));
  run.dialogs.errorShown = errorBefore;
  if (run.report.startedSinceMark() == 0)
    run.unitFailed(action + ": no unit is connected, nothing was done (" + run.station.noUnitReason() + ")");
  if (run.report.failedSinceMark() > 0) run.unitFailure = true;
}

// A load refused for want of a chip did not run; one refused for its file is bad input, told by its box
// (exit status 2), and the run goes on as the window would.
//
// Nothing is programmed from a file the run did not get whole: a load the user stopped, bad record lines
// read past, or data the chip cannot take end the run here (status 2), before a unit is touched, unless
// --answer OK said on the command line to take what could be read.
void Load(RunContext& run, const Action& action, LoadInto into) {
  const std::string& path = action.words[1];
  const std::string what = action.words[0] + " " + path;
  if (action.offset) run.dialogs.answerModal({{{"EditOfsAddr", *action.offset}}, Button::OK});
  const Outcome outcome = run.station.loadFile(path, into);
  run.dialogs.clearAnswers();  // an offset no BIN file asked for
  run.showRefusal(outcome);
  if (outcome.refused()) {
    if (outcome.refusal().reason == RefusalReason::NoChip)
      throw UsageError(what + ": the command did not run (see the message above)");
    if (outcome.refusal().reason == RefusalReason::Cancelled)
      throw UsageError(what + ": the load was stopped; no object file is loaded");
    return;
  }
  const LoadOutcome& load = run.station.lastLoad();
  if (run.dialogs.okGiven() || (load.badLinesKept == 0 && load.bytesLeftOut == 0)) return;
  std::string why;
  if (load.badLinesKept > 0)
    why = Format("%d record line%s could not be read whole", load.badLinesKept, load.badLinesKept == 1 ? "" : "s");
  if (load.bytesLeftOut > 0)
    why += Format("%s%d byte%s cannot go into the chip", why.empty() ? "" : " and ", load.bytesLeftOut,
                  load.bytesLeftOut == 1 ? "" : "s");
  throw UsageError(what + ": " + why + " (see the messages above); nothing is programmed from it (--answer OK "
                   "takes what could be read)");
}

void RunWindowAction(const Action& action, RunContext& run) {
  Station& station = run.station;
  MainWindowModel& window = run.window;
  ConsoleDialogService& dialogs = run.dialogs;
  JsonLines* json = run.output.stream();
  std::ostream& out = run.output.out;
  const std::string& name = action.words[0];
  const std::string operand = action.words.size() > 1 ? action.words[1] : std::string();
  if (name == "select") {
    station.selectChip(ResolveChip(operand).chip);
  } else if (name == "load") {
    Load(run, action, LoadInto::Clearing);
  } else if (name == "load-more") {
    Load(run, action, LoadInto::More);
  } else if (name == "load-eep") {
    Load(run, action, LoadInto::Eep);
  } else if (name == "load-bsl") {
    Load(run, action, LoadInto::Boot);
  } else if (name == "save") {
    const int filter = SaveFilterIndex(operand);
    if (!station.ObjectFileLoaded) throw UsageError("save: no object file has been loaded");
    station.saveFlash(operand, filter);
  } else if (name == "save-eep") {
    station.saveEep(operand);
  } else if (name == "set") {
    const size_t eq = operand.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("set takes CONTROL=VALUE, not \"" + operand + "\"");
    try {
      window.SetControl(operand.substr(0, eq), operand.substr(eq + 1));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("set: ") + e.what());
    }
  } else if (name == "state") {
    PrintState(window, std::vector<std::string>(action.words.begin() + 1, action.words.end()), json, out);
  } else if (name == "view") {
    PrintView(json, window, std::vector<std::string>(action.words.begin() + 1, action.words.end()), out);
  } else if (name == "show-option-data") {
    station.showOptionData();
  } else if (name == "find") {
    window.CancelStartupSearch();
    station.search();
    run.settleSearch();
    const int configured = std::min(station.Ops.unitCount, kChannelCount);
    if (configured == 0) {
      run.unitFailed("find: no unit to search: no port is configured in ConfigKqn.ini and no USB serial port of "
                     "the units' drivers is free");
    } else if (station.Ops.foundCount == 0 && !station.Ops.AnyBusy()) {
      run.unitFailed(Format("find: none of the %d configured units answered: %s", configured, MissingUnits(station)));
    } else if (const std::string missing = MissingUnits(station); !missing.empty()) {
      run.unitFailed("find: no answer from " + missing);
    }
    if (run.report.failed() > 0) run.unitFailure = true;  // an upgrade the search started failed
  } else if (name == "set-option-bytes") {
    ScriptedDialogService::ModalAnswer answer;
    for (size_t i = 1; i < action.words.size(); ++i) {
      const std::string& w = action.words[i];
      const size_t eq = w.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError("set-option-bytes takes CONTROL=VALUE, not \"" + w + "\"");
      answer.controls.emplace_back(w.substr(0, eq), w.substr(eq + 1));
    }
    if (!station.Chip.ChipSelected) throw UsageError("set-option-bytes: no chip selected");
    dialogs.answerModal(answer);
    try {
      station.editOptionBytes(window.CheckBoxOpt.checked);
    } catch (const std::invalid_argument& e) {
      dialogs.clearAnswers();
      throw UsageError(std::string("set-option-bytes: ") + e.what());
    }
    if (dialogs.pendingModalAnswers() > 0) {
      dialogs.clearAnswers();
      throw UsageError("set-option-bytes: this chip family has no option-byte dialog");
    }
  } else if (name == "upgrade") {
    const std::filesystem::path file = station.ProgramDir / kFirmwareFile;
    RunUnits(run, name, [&] {
      Outcome outcome = station.upgrade();
      if (outcome.refused() && outcome.refusal().reason == RefusalReason::NoFirmwareFile) {
        run.showRefusal(outcome);
        throw UsageError("upgrade: no valid firmware file " + file.string() +
                         (station.Ops.firmware.reason.empty() ? std::string() : ": " + station.Ops.firmware.reason));
      }
      return outcome;
    });
  } else if (name == "project-save") {
    const Outcome outcome = station.saveProject(operand);
    run.showRefusal(outcome);
    if (outcome.refused()) throw UsageError(name + " " + operand + ": the command did not run (see the message above)");
  } else if (name == "project-load") {
    // A project that cannot be loaded is bad input.
    if (station.loadProject(operand).refused()) throw UsageError("project-load: " + operand + " was not loaded (see above)");
  } else if (name == "unattended") {
    // Started like the window with a project on its command line: the window finds the units, loads the
    // project and downloads it into the units found. It ends when the downloads have ended.
    run.runUntil([&] { return window.Closed || window.UnattendedFinished; }, std::chrono::hours(24));
    if (window.ExitStatus == kExitUsage) throw UsageError("unattended: the project was not loaded (see above)");
    if (window.ExitStatus != 0) run.unitFailure = true;
    if (const std::string missing = MissingUnits(station); !missing.empty())
      run.unitFailed("unattended: no answer from " + missing + "; they did not get the project");
  } else if (name == "offline") {
    station.offline();
    run.runUntil([] { return false; }, std::chrono::milliseconds(100), false);
  } else if (name == "serve") {
    run.settleSearch();
    run.service->start();
    const std::string where = run.service->url();
    // A service manager that started us as Type=notify learns that the units were searched and the
    // service listens.
    NotifyServiceManager(Format("READY=1\nSTATUS=serving on %s, %d of %d units connected", where,
                                station.connectedUnits(), std::min(station.Ops.unitCount, kChannelCount)));
    const std::filesystem::path dir = station.ProgramDir;
    run.output.say("note", "serving on " + where + " (control token in " + (dir / kControlTokenFile).string() +
                               ", read-only token in " + (dir / kReadTokenFile).string() + ")");
    if (const std::string warning = run.service->cleartextWarning(); !warning.empty())
      run.output.say("warning", warning);
    if (json)
      json->write("serving", {{"url", where},
                              {"control_token_file", (dir / kControlTokenFile).string()},
                              {"read_token_file", (dir / kReadTokenFile).string()}});
    gHangupReloads = run.service->servesTls();
    run.runUntil(
        [&] {
          if (gReloadAsked.exchange(false)) {
            try {
              run.service->reloadTls();
              run.output.say("note", "the TLS certificate and key were read again");
            } catch (const ServiceError& e) {
              run.output.say("error", std::string("serve: ") + e.what() + "; the certificate read before stays in use");
            }
          }
          return false;
        },
        std::chrono::hours(24 * 365 * 10));
  } else if (name == "wait") {
    double seconds = 0;
    try {
      seconds = std::stod(operand);
    } catch (const std::exception&) {
      throw UsageError("wait takes a number of seconds, not \"" + operand + "\"");
    }
    if (!(seconds >= 0) || seconds > 31.0 * 24 * 3600) throw UsageError("wait takes a number of seconds, not \"" + operand + "\"");
    run.runUntil([&] { return !station.recordsFailure().empty(); },
                 std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
  } else {
    static const std::pair<std::string_view, UnitCommand> kUnitActions[] = {
        {"download", UnitCommand::Download}, {"auto", UnitCommand::AutoProgram},   {"blank-check", UnitCommand::BlankCheck},
        {"erase", UnitCommand::Erase},       {"program", UnitCommand::Program},    {"verify", UnitCommand::Verify},
        {"write-option", UnitCommand::WriteOption}, {"write-eep", UnitCommand::WriteEep},
    };
    for (const auto& [actionName, unitCommand] : kUnitActions) {
      // A named copy: lambdas cannot capture structured bindings with every compiler we build with.
      const UnitCommand command = unitCommand;
      if (name == actionName) RunUnits(run, name, [&] { return station.run(command); });
    }
    static const std::pair<std::string_view, ChipRead> kReadActions[] = {
        {"read-flash", ChipRead::MainMemory},  {"read-eep", ChipRead::EepMemory},
        {"read-option", ChipRead::OptionSetting}, {"read-checksum", ChipRead::CheckSum},
        {"read-info", ChipRead::ChipInformation}, {"read-range", ChipRead::SpecificAddress},
    };
    for (const auto& [actionName, readCommand] : kReadActions) {
      if (name != actionName) continue;
      const ChipRead command = readCommand;
      run.settleSearch();
      // The Read menu works on unit 1: without it there is nobody to read from (its box says so).
      if (const auto refusal = station.readRefusal(command); refusal && refusal->reason == RefusalReason::NoUnit) {
        dialogs.box(refusal->box, refusal->text);
        run.unitFailed(name + ": unit 1 is not connected, nothing was read (run find first)");
        break;
      }
      ReadRange range = window.LastReadRange;
      if (command == ChipRead::SpecificAddress) {
        // The range as the window's dialog takes it.
        ReadAddressDialog form(range, station.Chip.FamilyCode);
        dialogs.answerModal({{{"EditAddr", action.words[1]}, {"SpinEditRD", action.words[2]}}, Button::OK});
        dialogs.showModal(form);
        window.LastReadRange = range;
      }
      RunUnits(run, name, [&] { return station.read(command, range.start, static_cast<uint16_t>(range.length)); });
    }
  }
}

bool IsListing(const Action& a) { return a.words[0] == "chips" || a.words[0] == "chip"; }

// SIGTERM, SIGINT and SIGHUP (the terminal went away) end the run as the window closes: ports first,
// then the log. A closed pipe or a file-size limit is a failed write, told by its error, not a death.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    for (size_t i = 0; i < std::size(kStop); ++i) sigaction(kStop[i], &stop, &old_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (size_t i = 0; i < std::size(kIgnore); ++i) sigaction(kIgnore[i], &ignore, &old_[std::size(kStop) + i]);
  }
  ~SignalGuard() {
    for (size_t i = 0; i < std::size(kStop); ++i) sigaction(kStop[i], &old_[i], nullptr);
    for (size_t i = 0; i < std::size(kIgnore); ++i) sigaction(kIgnore[i], &old_[std::size(kStop) + i], nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  static constexpr int kStop[] = {SIGTERM, SIGINT, SIGHUP};
  static constexpr int kIgnore[] = {SIGPIPE, SIGXFSZ};
  struct sigaction old_[std::size(kStop) + std::size(kIgnore)] {};
};

// Opens the run's production records as the settings say, before anything runs: a store that cannot be
// opened ends the run before a part is programmed. The station counts each record once it is committed;
// one that cannot be stored stops the units and ends the run with status 4.
void OpenRunRecords(const Options& o, const std::filesystem::path& dir, Station& station) {
  // Loading, saving and looking at files and settings touch no part: such runs keep no records.
  static const std::set<std::string_view> kNoParts = {
      "chips", "chip", "select", "load", "load-more", "load-eep", "load-bsl", "save", "save-eep", "set", "state", "view",
      "show-option-data", "project-save", "project-load", "set-option-bytes"};
  if (std::all_of(o.actions.begin(), o.actions.end(), [](const Action& a) { return kNoParts.contains(a.words[0]); }))
    return;
  station.openRecords(ResolveRecordSettings(dir, o.records, o.station));
}

// A run of the station under the window model: its actions in order, then the window closed and the
// summary.
int RunWindow(const Options& o, const std::filesystem::path& dir, Output& output) {
  gStopSignal = 0;
  gHangupReloads = gReloadAsked = false;
  const SignalGuard signals;
  ConsoleDialogService dialogs(output, o.answer);
  PollEventLoop loop;
  // What a task or timer throws is shown as the window shows it (an error box: exit status 2), and the
  // run goes on, as in the desktop program.
  loop.onError = [&dialogs](const std::exception& e) { dialogs.error(e.what()); };
  // Declared before the station, so that it outlives every frame the station sends, to the last restart.
  std::unique_ptr<WireTrace> trace;
  Station station(loop, dialogs, dir);
  station.WatchDevices = true;
  // Fed by the loop thread: a loop that hangs stops feeding it, and the service manager restarts us.
  EventLoop::TimerId watchdogTimer = 0;
  if (const auto every = WatchdogInterval()) watchdogTimer = loop.addTimer(*every, [] { NotifyServiceManager("WATCHDOG=1"); });
  struct WatchdogOff {
    EventLoop& loop;
    EventLoop::TimerId& timer;
    ~WatchdogOff() {
      if (timer != 0) loop.removeTimer(timer);
    }
  } watchdogOff{loop, watchdogTimer};
  MainWindowModel window(station);
  RunReport report(output.stream());
  const int unitSubscription = station.unitEvents().subscribe([&](const UnitEvent& e) {
    output.clearStatus();
    report.onEvent(e);
  });
  // The records as the station commits them: in the stream, and the first that could not be stored said.
  const int stationSubscription = station.events.subscribe([&](const StationEvent& e) {
    if (const auto* stored = e.get<StationEvent::RecordStored>(); stored && output.json)
      output.json->write("record", RecordEventFields(*stored), e.time);
    if (const auto* reach = e.get<StationEvent::RecordsReach>(); reach && output.json)
      output.json->write("records", RecordsReachFields(*reach), e.time);
    if (const auto* lost = e.get<StationEvent::RecordLost>(); lost && lost->first)
      output.say("error", Format("unit %d: the production record of its %s result was not stored: %s; no unit is "
                                 "started until records can be stored",
                                 lost->unit + 1, lost->operation, lost->error));
  });
  RunContext run{loop, station, window, output, dialogs, report};
  std::unique_ptr<StationService> service;
  // With --json, stdout carries only JSON; the panel's lines go to stderr.
  std::ostream& panel = o.json ? output.errLines : output.outLines;
  station.Log.setListener([&](const std::string& line) {
    output.clearStatus();
    panel << line << '\n';
  });
  window.onMissingFirmwareNote = [&](const std::string&) {
    output.say("note", "no firmware file " + (dir / kFirmwareFile).string() +
                           ": units with older firmware cannot be upgraded");
  };
  int status = kExitOk;
  try {
    // "unattended" starts the window with its project on the command line.
    std::vector<std::string> commandLine;
    for (const Action& action : o.actions) {
      if (action.words[0] != "unattended") continue;
      if (o.actions.size() != 1) throw UsageError("unattended must be the only action");
      if (action.words.size() < 2 || action.words.size() > 3) throw UsageError("unattended takes PROJECT [OFF]");
      commandLine.assign(action.words.begin() + 1, action.words.end());
    }
    // The wire trace: --trace, else the station's settings (a records.conf that cannot be read is told
    // where the records are opened).
    std::optional<std::string> traceFile = o.trace;
    if (!traceFile) try {
        if (std::string t = ResolveRecordSettings(dir, std::nullopt, std::nullopt).trace; !t.empty()) traceFile = t;
      } catch (const RecordError&) {
      }
    if (traceFile) {
      trace = std::make_unique<WireTrace>(*traceFile);
      station.Ops.setTrace(trace.get());
    }
    // A serve that cannot serve is told before any store is opened or unit searched.
    const bool serves = o.actions.back().words[0] == "serve";
    ServiceSettings settings;
    if (serves) {
      settings.listen = ParseListenAddress(o.listen.value_or("127.0.0.1:8420"));
      settings.programDir = dir;
      settings.projectDir = o.projectDir ? std::filesystem::path(*o.projectDir) : dir;
      if (!std::filesystem::is_directory(settings.projectDir))
        throw UsageError("--project-dir " + settings.projectDir.string() + " is not a directory");
      if (o.tlsCert) settings.tls = {*o.tlsCert, *o.tlsKey};
      CheckTls(settings.tls);
    }
    OpenRunRecords(o, dir, station);
    if (serves) {
      settings.station = ResolveRecordSettings(dir, o.records, o.station).station;
      settings.recordsUrl = station.records().readUrl;
      service = std::make_unique<StationService>(station, settings);
      dialogs.service = service.get();
      run.service = service.get();
    }
    window.FormShow(commandLine);
    for (const Action& action : o.actions) {
      if (gStopSignal != 0) throw Interrupted();
      if (run.outputFailed()) throw OutputFailed();
      if (!station.recordsFailure().empty()) throw RecordsFailed();
      if (action.words[0] == "chips")
        PrintCatalogue(output.stream(), output.out);
      else if (action.words[0] == "chip")
        PrintChip(output.stream(), action.words[1], output.out);
      else
        RunWindowAction(action, run);
    }
  } catch (const UsageError& e) {
    output.say("error", e.what());
    status = kExitUsage;
  } catch (const Interrupted&) {
    // A service manager waits for us to stop from now on, not for an answer.
    NotifyServiceManager("STOPPING=1\nSTATUS=stopping: the running parts end and their records are written");
    output.say("error", "stopped by signal " + std::to_string(gStopSignal.load()));
    status = 128 + gStopSignal;
  } catch (const OutputFailed&) {
    status = kExitOutput;  // said at the end, on the stream that still works
  } catch (const RecordsFailed&) {
    status = kExitRecords;  // said when the record was lost
  } catch (const RecordError& e) {
    output.say("error", std::string("production records: ") + e.what());
    status = kExitUsage;
  } catch (const ServiceError& e) {
    output.say("error", std::string("serve: ") + e.what());
    status = kExitUsage;
  } catch (const std::exception& e) {
    // What the window shows in its default error box.
    dialogs.error(e.what());
    status = kExitUsage;
  }
  // Closing as the window closes: ports first, then the log file, which says which signal ended the run
  // and which operations it cut short. No request of the station's clients reaches it while it closes,
  // but its event streams still get the results of the operations cut short; then the service ends.
  if (service) service->refuseCalls();
  if (status > 128) window.CloseBySignal(status - 128);
  if (status == kExitRecords) station.interruptRunning("interrupted: production records cannot be stored");
  if (service) {
    service->stop();
    dialogs.service = run.service = nullptr;
  }
  station.Log.setListener(nullptr);
  window.Close();
  // Every result the units gave is recorded before the summary counts it.
  station.finishRecords();
  station.unitEvents().unsubscribe(unitSubscription);
  station.events.unsubscribe(stationSubscription);
  const RecordsState records = station.records();
  if (station.keepsRecords() && !station.drainRecords(std::chrono::seconds(5)))
    output.say("note", Format("%d production records wait in %s for %s; they are sent when it can be reached "
                              "(at the next run at the latest)",
                              station.records().waiting, (dir / kRecordsQueueFile).string(), records.url));
  if (status == kExitOk && !station.recordsFailure().empty()) status = kExitRecords;
  if (!window.LogCfgForm.lastWriteError.empty()) {
    output.say("error", "the log was not written: " + window.LogCfgForm.lastWriteError);
    if (status == kExitOk) status = kExitUsage;
  }
  if (status == kExitOk && dialogs.errorShown) status = kExitUsage;
  if (status == kExitOk && run.unitFailure) status = kExitUnitFailure;
  // The run's last lines are kept, however far behind the reader is; what it missed is said.
  if (output.queue) {
    output.queue->keepEveryResult();
    if (const uint64_t missed = output.queue->droppedResults())
      output.say("note", Format("%d result lines were not written: stdout was not read for that long (the production "
                                "records and the log keep every result)",
                                missed));
  }
  report.printSummary(station.Ops, station.counts(), output.err);
  // Stored means in the store the user named; records in the local queue of a database not reached are
  // waiting, and said so with why.
  if (station.keepsRecords()) {
    const RecordsState now = station.records();
    const int64_t waiting = static_cast<int64_t>(now.waiting);
    output.err << Format("records: %d stored", records.stored - std::min(records.stored, waiting))
               << (waiting > 0 ? Format(", %d waiting for %s (%s)", waiting, now.url,
                                        now.waitingBecause.empty() ? "not sent yet" : now.waitingBecause)
                               : Format(" in %s", records.url))
               << (records.lost > 0 ? Format(", %d NOT stored", records.lost) : std::string()) << '\n';
  }
  if (output.json) {
    nlohmann::ordered_json summary = report.summaryJson(station.Ops, station.counts(), status);
    if (station.keepsRecords()) summary["records"] = RecordsStateJson(station.records());
    output.json->write("summary", summary);
  }
  station.closeRecords();
  return status;
}

}  // namespace

// How long a run that is over waits for a reader to take what it has not written yet.
constexpr std::chrono::seconds kStalledReaderWait{10};

// A settings file of a station run as a service: NAME=VALUE lines, each the option --NAME VALUE (dir,
// records, station, trace, listen, project-dir, tls-cert, tls-key, answer), "#" starting a comment. Its
// options come before the command line's, which win.
std::vector<std::string> ExpandConfigFile(const std::vector<std::string>& args) {
  static const std::set<std::string> kNames = {"dir",         "records",  "station",  "trace", "listen",
                                               "project-dir", "tls-cert", "tls-key", "answer"};
  std::vector<std::string> fromFile, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config") {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError("option --config needs a value");
    const std::string path = args[++i];
    std::vector<uint8_t> bytes;
    try {
      bytes = ReadRegularFile(path, kSettingsFileKind);
    } catch (const FileError& e) {
      throw UsageError(std::string("--config: ") + e.what());
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      const size_t last = line.find_last_not_of(" \t\r");
      line = line.substr(first, last - first + 1);
      const size_t eq = line.find('=');
      const std::string name = eq == std::string::npos ? line : line.substr(0, line.find_last_not_of(" \t", eq - 1) + 1);
      std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
      value.erase(0, std::min(value.find_first_not_of(" \t"), value.size()));
      if (eq == std::string::npos || !kNames.contains(name) || value.empty())
        throw UsageError(Format("--config: %s line %d: expected NAME=VALUE with NAME one of dir, records, station, "
                                "trace, listen, project-dir, tls-cert, tls-key, answer, not \"%s\"",
                                path, number, line));
      fromFile.push_back("--" + name);
      fromFile.push_back(value);
    }
  }
  fromFile.insert(fromFile.end(), rest.begin(), rest.end());
  return fromFile;
}

int RunCli(const std::vector<std::string>& givenArgs, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  try {
    args = ExpandConfigFile(givenArgs);
  } catch (const UsageError& e) {
    err << "tarvelctl: " << e.what() << "\n";
    return kExitUsage;
  }
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    out << kUsage;
    return kExitOk;
  }
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    out << "tarvelctl " << kVersionText << '\n';
    return kExitOk;
  }
  // The records and ports commands, and the listings below, end with status 3 when their reader went away
  // (SIGPIPE is ignored, see main.cpp).
  if (IsRecordsCommand(args)) return RunRecordsCommand(args, out, err);
  if (IsPortsCommand(args)) {
    // Only --write needs the program directory to be there (--dir, if given, wins inside).
    const bool write = std::find(args.begin(), args.end(), "--write") != args.end();
    PortSearchPlaces places;
    try {
      places.programDir = DefaultProgramDirectory(write);
    } catch (const FileError& e) {
      err << "tarvelctl: no program directory: " << e.what() << "\n";
      return kExitUsage;
    }
    return RunPortsCommand(args, out, err, places);
  }
  Options o;
  try {
    o = ParseArgs(args);
  } catch (const UsageError& e) {
    err << "tarvelctl: " << e.what() << "\n(tarvelctl --help shows the actions and options)\n";
    return kExitUsage;
  }
  // The catalogue needs no window: a listing prints only what was asked for.
  if (std::all_of(o.actions.begin(), o.actions.end(), IsListing)) {
    Output output{out, err, out, err, nullptr, std::nullopt, std::nullopt};
    if (o.json) output.json.emplace(out);
    try {
      for (const Action& action : o.actions) {
        if (action.words[0] == "chips")
          PrintCatalogue(output.stream(), out);
        else
          PrintChip(output.stream(), action.words[1], out);
      }
    } catch (const UsageError& e) {
      output.say("error", e.what());
      if (output.json) output.json->write("summary", {{"status", kExitUsage}});
      return kExitUsage;
    }
    // The JSON listing ends as a run does: its summary says it is whole.
    if (output.json) output.json->write("summary", {{"status", kExitOk}});
    out.flush();
    if (!out) {
      err << "tarvelctl: stdout could not be written\n";
      return kExitOutput;
    }
    return kExitOk;
  }

  std::filesystem::path dir;
  try {
    dir = o.dir ? std::filesystem::path(*o.dir) : DefaultProgramDirectory();
  } catch (const FileError& e) {
    err << "tarvelctl: no program directory: " << e.what() << "\n";
    return kExitUsage;
  }
  if (!std::filesystem::is_directory(dir)) {
    err << "tarvelctl: --dir " << dir.string() << " is not a directory\n";
    return kExitUsage;
  }
  // stdout and stderr are written by a thread of their own (std::cout and std::cerr straight to their
  // descriptors, other streams as they are).
  OutputQueue queue(&out == &std::cout ? FdSink(STDOUT_FILENO) : StreamSink(out),
                    &err == &std::cerr ? FdSink(STDERR_FILENO) : StreamSink(err));
  QueuedStream outResults(queue, OutputQueue::Stream::Out, OutputQueue::Kind::Result);
  QueuedStream outProgress(queue, OutputQueue::Stream::Out, OutputQueue::Kind::Progress);
  QueuedStream outLines(queue, OutputQueue::Stream::Out, OutputQueue::Kind::Line);
  QueuedStream errResults(queue, OutputQueue::Stream::Err, OutputQueue::Kind::Result);
  QueuedStream errLines(queue, OutputQueue::Stream::Err, OutputQueue::Kind::Line);
  Output output{outResults, errResults, outLines, errLines, &queue, std::nullopt, std::nullopt};
  if (o.json) output.json.emplace(outResults, &outProgress);
  // The units' status is drawn only on a terminal of our own stderr.
  if (&err == &std::cerr && ::isatty(STDERR_FILENO) != 0)
    output.terminal.emplace(errResults, [] { return TerminalColumns(STDERR_FILENO); });
  const int status = RunWindow(o, dir, output);
  // Everything queued is written before the end, unless a signal says to stop waiting for the reader, or
  // the reader has not taken it within kStalledReaderWait: the run is over (its log and records are
  // complete), and a reader that went to sleep must not hold the program.
  outResults.flush();
  errResults.flush();
  gStopSignal = 0;
  gHangupReloads = gReloadAsked = false;
  const SignalGuard signals;
  const auto deadline = std::chrono::steady_clock::now() + kStalledReaderWait;
  if (!queue.drain([&] { return gStopSignal != 0 || std::chrono::steady_clock::now() > deadline; })) {
    if (gStopSignal != 0) return status == kExitOk ? 128 + gStopSignal : status;
    const std::string text = Format("tarvelctl: the output was not read for %d s after the run: %d bytes of it are "
                                    "not written\n",
                                    static_cast<int>(kStalledReaderWait.count()), queue.pending());
    // Said only where it can be said without waiting.
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (&err != &std::cerr || (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT))) {
      std::string ignored;
      (&err == &std::cerr ? FdSink(STDERR_FILENO) : StreamSink(err))->write(text, ignored);
    }
    return status == kExitOk ? kExitOutput : status;
  }
  const std::string outError = queue.error(OutputQueue::Stream::Out);
  if (!outError.empty() && queue.error(OutputQueue::Stream::Err).empty()) {
    const std::string text = "tarvelctl: stdout could not be written: " + outError + "\n";
    std::string ignored;
    (&err == &std::cerr ? FdSink(STDERR_FILENO) : StreamSink(err))->write(text, ignored);
  }
  if (status == kExitOk && (!outError.empty() || !queue.error(OutputQueue::Stream::Err).empty())) return kExitOutput;
  return status;
}

}  // namespace tarvel
