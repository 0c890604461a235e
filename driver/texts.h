// The program's console texts, in code page 437 (octal escapes: \202 é,
// \205 à, \207 ç, \210 ê, \212 è). A "%s" stands for a name or a path.
// LEXIMAJ_VERSION is the project's version and LEXIMAJ_CONTACT its
// maintainers' name and address, as the package gives them, both given by
// the build.
#pragma once

#include <string_view>

namespace text {
constexpr std::string_view banner =
    "LEXI-MAJ : Programme de mise \205 jour des fichiers annexes TVIGN.TLX \n"
    "           du correcteur orthographique de Tivok! 1.xx (version fran\207aise) \n"
    "                      lexi-maj version 1.0, logiciel libre\n\n";
constexpr std::string_view notbase =
    "Erreur : Ce programme doit \210tre ex\202cut\202 depuis le r\202pertoire de base de Tivok\n"
    "          (celui contenant le fichier 'tivoker.exe').\n\n";
constexpr std::string_view version2 =
    "Attention : Le fichier TVIGN.TL0 n'est utile que pour la version 1 de Tivok."
    "            Vous n'avez donc pas besoin d'ex\202cuter ce programme ici.\n\n";
constexpr std::string_view noaccount =
    "Erreur : Aucun repertoire trouv\202."
    "       Ce programme ne peut etre utlise que si un compte existe deja.\n"
    "       Param\202trez un compte avant de relancer LEXI-MAJ\n\n";
constexpr std::string_view success = "\n\nOp\202ration termin\202e avec succ\212s.\n\n";
constexpr std::string_view creating = "Cr\202ation du fichier TVIGN.TLX pour l'utilisateur '%s'\n";
constexpr std::string_view updating =
    "Mise \205 jour du fichier TVIGN.TLX pour l'utilisateur '%s'\n";
constexpr std::string_view cantread = "Erreur : Impossible de lire le fichier %s\n";
constexpr std::string_view cantcreate = "Erreur : Impossible de cr\202er le fichier %s\n";
constexpr std::string_view cantwrite = "Erreur : Impossible d'\202crire le fichier %s\n";
constexpr std::string_view cantremove = "Erreur : Impossible de supprimer le fichier %s\n";
constexpr std::string_view running =
    "Erreur : LEXI-MAJ est d\202j\205 en cours d'ex\202cution dans ce r\202pertoire\n";
#ifndef _WIN32
// A run over other users' accounts (root's), at its end, where some
// failed: their names, each error said where it was met.
constexpr std::string_view notrefreshed = "\nErreur : Comptes non mis \205 jour : %s\n\n";
#endif
// A trial run (-n): what the run would do, under each account's line.
constexpr std::string_view drycreated =
    "          Serait cr\202\202e \205 partir de la liste commune\n";
constexpr std::string_view drycreatedbak =
    "          Serait cr\202\202e \205 partir de la liste commune et de TVIGN.BAK\n";
constexpr std::string_view drygain1 = "          Gagnerait 1 entr\202e\n";
constexpr std::string_view drygains = "          Gagnerait %s entr\202es\n";
constexpr std::string_view dryuptodate =
    "          D\202j\205 \205 jour : elle contient toutes les entr\202es, rien ne changerait\n";
constexpr std::string_view dryleft1 =
    "          LEXI-MAJ.TMP, laiss\202 par une interruption, y apporterait 1 entr\202e\n";
constexpr std::string_view drylefts =
    "          LEXI-MAJ.TMP, laiss\202 par une interruption, y apporterait %s entr\202es\n";
constexpr std::string_view dryatwork =
    "          Un autre lancement de LEXI-MAJ y travaille : il serait refus\202\n";
constexpr std::string_view drydone =
    "\n\nEssai termin\202 : aucun fichier n'a \202t\202 modifi\202.\n\n";
// An argument that is none of the options; the help it points to.
#ifdef _WIN32
constexpr std::string_view badarg = "Erreur : Argument '%s' inconnu. Aide : LEXI-MAJ /?\n";
#else
constexpr std::string_view badarg = "Erreur : Argument '%s' inconnu. Aide : lexi-maj --help\n";
#endif
// Messages that could not all be written, then the system's reason.
constexpr std::string_view lostout =
    "Erreur : Impossible d'\202crire tous les messages sur la sortie standard\n";
constexpr std::string_view losterr =
    "Erreur : Impossible d'\202crire tous les messages sur la sortie d'erreur\n";
constexpr std::string_view reason = "          %s\n";
// The program's own reasons, on the line after a file's error.
constexpr std::string_view linkrefused =
    "          Chemin refus\202 : un lien y m\212ne hors des droits du propri\202taire "
    "du compte\n";
constexpr std::string_view shareddir =
    "          R\202pertoire refus\202 : il est \205 root, et d'autres peuvent y \202crire\n";
constexpr std::string_view notfile = "          Ce n'est pas un fichier ordinaire\n";
constexpr std::string_view changing =
    "          Le fichier a chang\202 pendant la mise \205 jour\n";
// --help, in 80 columns.
constexpr std::string_view usage =
    "Utilisation : lexi-maj [-n | --help | --version]\n"
    "\n"
    "Lanc\202 dans le r\202pertoire de base de Tivok 1.x, celui qui contient\n"
    "SSCE4132.DLL et TVIGN.TL0, lexi-maj ajoute les mots de cette liste commune\n"
    "\205 la liste TVIGN.TLX de chaque compte. La liste pr\202c\202dente d'un compte\n"
    "est gard\202e sous le nom TVIGN.BAK.\n"
    "\n"
    "  -n, --dry-run   essai : dit ce que ferait la mise \205 jour, sans rien \202crire\n"
    "  -h, --help, /?  affiche cette aide\n"
    "  --version       affiche la version\n"
    "Tout autre argument est refus\202, sans rien toucher.\n"
    "\n"
#ifdef _WIN32
    "Mode d'emploi : LISEZMOI.TXT, livr\202 avec LEXI-MAJ.EXE.\n"
#else
    "Mode d'emploi : man lexi-maj\n"
#endif
    "Signalez les erreurs \205\n"
    "  " LEXIMAJ_CONTACT "\n";
constexpr std::string_view version = "lexi-maj " LEXIMAJ_VERSION "\n";
}  // namespace text
