// The red error box (see RedErrorBox.hpp).
#include "datafiles/RedErrorBox.hpp"

#include "server/ErrorBox.hpp"

namespace DataFiles {

std::string add_error_to_page(std::string_view message, std::string_view page) {
  // Pages are byte strings already, so taking each byte as one character and back is the
  // identity: the inserter sees and returns the page's own bytes.
  return Server::insert_error_box("red", message, page);
}

} // namespace DataFiles
