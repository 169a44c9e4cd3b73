// The wiki's files (pictures and attachments) on the web: uploads from a
// form or a script, the list, deletion, the bytes with a safe type, the
// JSON API, and the editor's script that uploads pasted pictures.
#ifndef LORVAN_SERVE_FILES_H
#define LORVAN_SERVE_FILES_H

#include "server.h"

// The handlers (routes.cpp lists them).
void upload_file(request_state &rs);      // POST /files: 303 back, or {"name","url"} for JSON
void files_page(request_state &rs);       // GET /files: ul#files
void delete_file_form(request_state &rs); // POST /delete-file/NAME
void file_content(request_state &rs);     // GET /files/NAME and GET /api/file/NAME
void api_files(request_state &rs);        // GET /api/files[?prefix=P]
void api_file_put(request_state &rs);     // PUT /api/file/NAME: 201 created, 204 replaced
void api_file_delete(request_state &rs);  // DELETE /api/file/NAME: 204, 404

#endif
