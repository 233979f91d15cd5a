// The printer step (see Printer.hpp).
#include "server/Printer.hpp"

#include "Scripting/ScriptRunners.hpp"
#include "charstate/Logging.hpp"
#include "datafiles/RedErrorBox.hpp"
#include "server/PageProcessing.hpp"

#include <variant>

namespace Server {

// Keeps the outcome in one variant that starts as the unmodified page text, so a skipped script
// and a successful one build the answer through the same branch. The requested URI labels the
// timing log and goes to the script, while the answer is built with the retrieved URI in both
// branches.
KoL::HttpResponse run_printer_with(const Scripting::ScriptHost& host, const KoL::RefType& ref,
                                   const KoL::Uri& requested, const KoL::Uri& retrieved,
                                   const HeaderPairs& headers, const std::optional<KoL::FormParams>& params,
                                   const std::string& page_text) {
  // Step 1: the printed text, or the script's failure.
  Scripting::ScriptOutcome<std::string> printed = page_text;
  if (!ref.skip_printer) {
    printed = CharState::log_timed_action(ref, "printing: " + requested.text(), [&] {
      return Scripting::run_printer_script(host, ref, requested, retrieved, page_text,
                                           page_script_params(requested, retrieved, params));
    });
  }
  // Step 2: the answer.
  return CharState::log_timed_action(ref, "making response", [&] {
    if (auto* text = std::get_if<std::string>(&printed)) {
      // Moving the text out is fine because printed is local and nothing reads it after this step.
      return make_html_response(std::move(*text), retrieved.text(), headers);
    }
    const auto& error = std::get<Scripting::ScriptError>(printed);
    // The box goes onto page_text, the input page, because printed now holds only the error.
    // Message "x" with traceback "t" gives "printer.lua error: x", a newline, then "t".
    return make_html_error_response(
        DataFiles::add_error_to_page("printer.lua error: " + error.message + "\n" + error.traceback, page_text),
        retrieved.text(), headers);
  });
}

// Supplies only the host, so a change in behaviour belongs in run_printer_with.
KoL::HttpResponse run_printer(const KoL::RefType& ref, const KoL::Uri& requested, const KoL::Uri& retrieved,
                              const HeaderPairs& headers, const std::optional<KoL::FormParams>& params,
                              const std::string& page_text) {
  return run_printer_with(program_script_host(), ref, requested, retrieved, headers, params, page_text);
}

} // namespace Server
