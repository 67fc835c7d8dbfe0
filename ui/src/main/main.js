// The main window's script: every screen wires itself once, then the start
// sequence fills the state and chooses what to show.
import { startUi, wireShell } from "./shell.js";
import { wireAuthPanel } from "./screens/auth-panel.js";
import { wireDictionary } from "./screens/dictionary.js";
import { wireHome } from "./screens/home.js";
import { wireInsights } from "./screens/insights.js";
import { wireModels } from "./screens/models.js";
import { wireOnboarding } from "./screens/onboarding.js";
import { wirePrivacyAbout } from "./screens/privacy-about.js";
import { wireGeneralPane } from "./screens/settings-general.js";
import { wireSnippets } from "./screens/snippets.js";
import { wireUpdateCard } from "./screens/update-card.js";

wireShell();
wireHome();
wireInsights();
wireDictionary();
wireSnippets();
wireModels();
wireGeneralPane();
wirePrivacyAbout();
wireUpdateCard();
wireOnboarding();
wireAuthPanel();
startUi();
