// Start-up, after every part of the script is defined.
bindControls();
// After the load event, so nothing on the page waits for the font service.
window.addEventListener("load", loadFonts, { once: true });
checkAuth();
loadState();
