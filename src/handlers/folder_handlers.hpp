#pragma once

// The folder forms: save (create, change the logo, rename), delete and the assignment of
// monitors to folders. Each answers with a redirect (default "/admin/folders") and a flash. An edit
// and a delete name the folder's row key as drawn ("row_key" of the drawn values, "row_key"): a folder deleted
// since, or made again under the same name, is refused ("folder_edit_gone", "folder_delete_gone").

#include "app/app_context.hpp"
#include "http/http_message.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// "rect", "rectangle", "rectangular" give "rect", "circle" gives "circle", anything else
// "rounded" (trimmed, ASCII case folded).
std::string folder_logo_shape(std::string_view text);

HttpResponse handle_save_folder(AppContext& context, const HttpRequest& request);
HttpResponse handle_delete_folder(AppContext& context, const HttpRequest& request);
HttpResponse handle_assign_folders(AppContext& context, const HttpRequest& request);

}  // namespace castellavor
