#pragma once
// Where the toolkit keeps its own settings (the folder picker's recent places, in QtProject.conf).
//
// The toolkit writes them by saving a new file and renaming it over whatever the name links to:
// linked to the application's database, its log or the log's index, the save would put a text file
// in the database's place. So before the toolkit reads or writes them, a name that is one of the
// database's files is traded for one in the application's own settings folder.
namespace bytegarden::ToolkitSettings {

// Points the toolkit's settings of the user away from the database's files when their name is one
// of them now, and back to the usual place otherwise. The GUI thread, before a file dialog opens.
void keepOffTheDatabase();

} // namespace bytegarden::ToolkitSettings
