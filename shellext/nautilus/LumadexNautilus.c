/* The suite's submenu in Nautilus. Built on GLib/GIO and the menu model alone: the file manager
 * never loads Qt or the security library, reads no setting and starts no process to build the
 * menu. Choosing a command starts the helper by its absolute path with an argument vector. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

#include <nautilus-extension.h>

#include <gio/gio.h>
#include <string.h>

#include "shellext/menu/ShellMenu.h"

#ifndef SHELL_HELPER_FROM_MODULE
#error "SHELL_HELPER_FROM_MODULE must name the helper relative to the module's folder"
#endif

#define LUMADEX_TYPE_NAUTILUS (lumadex_nautilus_get_type())

/* The instance carries no state of its own; it exists only to implement the two provider
   interfaces. */
typedef struct {
    GObject parent;
} LumadexNautilus;

typedef struct {
    GObjectClass parent;
} LumadexNautilusClass;

/* Zero until nautilus_module_initialize registers the type; nautilus_module_list_types reads it
   through LUMADEX_TYPE_NAUTILUS, so it is valid only after initialization. */
static GType provider_type = 0;

static GType lumadex_nautilus_get_type(void)
{
    return provider_type;
}

/* The local paths of the selection; NULL when any file is not a local one. */
static GPtrArray* LocalPaths(GList* files)
{
    /* The free function lets the early return release every path collected so far. */
    GPtrArray* paths = g_ptr_array_new_with_free_func(g_free);
    for (GList* l = files; l; l = l->next) {
        NautilusFileInfo* info = NAUTILUS_FILE_INFO(l->data);
        char* scheme = nautilus_file_info_get_uri_scheme(info);
        /* Only the "file" scheme counts, so an "sftp" or "trash" item makes the whole selection
           yield no menu. */
        const gboolean local = scheme && strcmp(scheme, "file") == 0;
        g_free(scheme);
        GFile* location = local ? nautilus_file_info_get_location(info) : NULL;
        char* path = location ? g_file_get_path(location) : NULL;
        if (location) g_object_unref(location);
        /* A NULL path, from a non-local scheme or from g_file_get_path, drops the whole selection,
           so a command never runs on only part of it. */
        if (!path) {
            g_ptr_array_free(paths, TRUE);
            return NULL;
        }
        g_ptr_array_add(paths, path);
    }
    return paths;
}

/* The helper's absolute path, from the module's own file with its links resolved: the module
 * may be a link in Nautilus's folder to an installation that was packaged under another root or
 * moved since it was built. NULL when the module's file cannot be found. */
static char* HelperPath(void)
{
    Dl_info info;
    /* dladdr on a function of this module gives the module's own file name rather than the host
       program's. */
    if (!dladdr((const void*)HelperPath, &info) || !info.dli_fname) return NULL;
    char* module = realpath(info.dli_fname, NULL);
    if (!module) return NULL;
    char* folder = g_path_get_dirname(module);
    free(module);
    /* g_canonicalize_filename joins the relative SHELL_HELPER_FROM_MODULE onto the resolved folder
       and collapses "." and ".." components. */
    char* helper = g_canonicalize_filename(SHELL_HELPER_FROM_MODULE, folder);
    g_free(folder);
    return helper;
}

static void OnActivate(NautilusMenuItem* item, gpointer data)
{
    /* Both values were attached to the item by GetFileItems; paths is shared by every item of the
       same menu. */
    const int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "lumadex-command"));
    GPtrArray* paths = g_object_get_data(G_OBJECT(item), "lumadex-paths");
    if (!paths) return;
    char* helper = HelperPath();
    if (!helper) {
        g_warning("lumadex: cartella del modulo non trovata");
        return;
    }
    GPtrArray* argv = g_ptr_array_new_with_free_func(g_free);
    /* The array takes ownership of helper and frees it with the other arguments. */
    g_ptr_array_add(argv, helper);
    g_ptr_array_add(argv, g_strdup_printf("--command=%d", command));
    /* "--" ends the options, so a path that begins with "-" still reaches the helper as a path. */
    g_ptr_array_add(argv, g_strdup("--"));
    for (guint i = 0; i < paths->len; ++i) g_ptr_array_add(argv, g_strdup(g_ptr_array_index(paths, i)));
    /* g_spawn_async needs a NULL-terminated vector. */
    g_ptr_array_add(argv, NULL);
    GError* error = NULL;
    /* There is no shell and no search path: the absolute helper path and each file path are passed
       as single arguments, unchanged. */
    if (!g_spawn_async(NULL, (char**)argv->pdata, NULL, G_SPAWN_STDIN_FROM_DEV_NULL, NULL, NULL, NULL, &error)) {
        g_warning("lumadex: %s", error->message);
        g_error_free(error);
    }
    /* The vector is freed once the spawn returns, whether or not it succeeded. */
    g_ptr_array_free(argv, TRUE);
}

static GList* GetFileItems(NautilusMenuProvider* provider, GList* files)
{
    if (!files) return NULL;
    GPtrArray* paths = LocalPaths(files);
    if (!paths) return NULL;

    /* first is 0 when every path is an envelope, so the loop below builds nine items; otherwise it
       is 1 and builds eight, starting at Sign. */
    const int first = ShellMenuFirstCommand((const char* const*)paths->pdata, (int)paths->len);
    NautilusMenuItem* top = nautilus_menu_item_new("LumadexShell::Menu", ShellMenuTitle(), NULL, NULL);
    NautilusMenu* submenu = nautilus_menu_new();
    for (int command = first; command < SHELL_CMD_COUNT; ++command) {
        char name[32];
        /* The prefix is 21 characters and the command a single digit, well inside the 32 bytes. */
        g_snprintf(name, sizeof name, "LumadexShell::Command%d", command);
        NautilusMenuItem* item = nautilus_menu_item_new(name, ShellMenuLabel(command), NULL, NULL);
        g_object_set_data(G_OBJECT(item), "lumadex-command", GINT_TO_POINTER(command));
        /* Each item holds its own reference to paths, so the array lives until the last item is
           destroyed. */
        g_object_set_data_full(G_OBJECT(item), "lumadex-paths", g_ptr_array_ref(paths),
                               (GDestroyNotify)g_ptr_array_unref);
        g_signal_connect(item, "activate", G_CALLBACK(OnActivate), NULL);
        nautilus_menu_append_item(submenu, item);
        /* Drops this function's reference; the item lives on in the submenu. */
        g_object_unref(item);
    }
    nautilus_menu_item_set_submenu(top, submenu);
    g_object_unref(submenu);
    /* Releases the creation reference; the items' references keep the array alive. */
    g_ptr_array_unref(paths);
    return g_list_append(NULL, top);
}

static GList* GetBackgroundItems(NautilusMenuProvider* provider, NautilusFileInfo* folder)
{
    /* The folder background gets no menu. */
    return NULL;
}

/* The empty "Security Client" page of one signed file or time stamp. */
static GList* GetModels(NautilusPropertiesModelProvider* provider, GList* files)
{
    /* Only a selection of exactly one file gets the page. */
    if (!files || files->next) return NULL;
    char* name = nautilus_file_info_get_name(NAUTILUS_FILE_INFO(files->data));
    const char* dot = name ? strrchr(name, '.') : NULL;
    /* Only ".p7m" and ".tsr" qualify here, unlike the menu's envelope rule, which also accepts
       ".enc" and ".ent". */
    const gboolean signedFile = dot && (g_ascii_strcasecmp(dot, ".p7m") == 0 || g_ascii_strcasecmp(dot, ".tsr") == 0);
    g_free(name);
    if (!signedFile) return NULL;
    /* The store stays empty, so the page has a title and no rows. */
    GListStore* items = g_list_store_new(NAUTILUS_TYPE_PROPERTIES_ITEM);
    NautilusPropertiesModel* model = nautilus_properties_model_new("Security Client", G_LIST_MODEL(items));
    g_object_unref(items);
    return g_list_append(NULL, model);
}

static void MenuInterfaceInit(gpointer interface, gpointer data)
{
    NautilusMenuProviderInterface* iface = interface;
    iface->get_file_items = GetFileItems;
    iface->get_background_items = GetBackgroundItems;
}

static void PropertiesInterfaceInit(gpointer interface, gpointer data)
{
    NautilusPropertiesModelProviderInterface* iface = interface;
    iface->get_models = GetModels;
}

static void ClassInit(gpointer klass, gpointer data) {}
static void InstanceInit(GTypeInstance* instance, gpointer klass) {}

G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module)
{
    /* Positional fields: class size, class_init, instance size and instance_init; the rest are
       unused. */
    static const GTypeInfo info = {
        sizeof(LumadexNautilusClass), NULL, NULL, ClassInit, NULL, NULL, sizeof(LumadexNautilus), 0, InstanceInit,
        NULL};
    /* Registering through the type module ties the type's lifetime to the loaded module. */
    provider_type = g_type_module_register_type(module, G_TYPE_OBJECT, "LumadexNautilus", &info, 0);
    static const GInterfaceInfo menu = {MenuInterfaceInit, NULL, NULL};
    /* Both interfaces go on the one type, so a single instance serves the menu and the properties
       page. */
    g_type_module_add_interface(module, provider_type, NAUTILUS_TYPE_MENU_PROVIDER, &menu);
    static const GInterfaceInfo properties = {PropertiesInterfaceInit, NULL, NULL};
    g_type_module_add_interface(module, provider_type, NAUTILUS_TYPE_PROPERTIES_MODEL_PROVIDER, &properties);
}

G_MODULE_EXPORT void nautilus_module_shutdown(void) {}

G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* count)
{
    /* Static storage is needed because the caller reads the array through the pointer after this
       function returns. */
    static GType list[1];
    list[0] = LUMADEX_TYPE_NAUTILUS;
    *types = list;
    *count = 1;
}
