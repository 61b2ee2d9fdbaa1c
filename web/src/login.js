// The first view: log in, or create an account.
import * as api from "./api.js";
import * as session from "./session.js";
import { field, h, uid } from "./dom.js";

// What each validator tag means for the field it names.
const FIELD_TEXT = {
  username: { required: "Enter a user name." },
  email: { required: "Enter an e-mail address.", email: "Enter an e-mail address such as anna@example.com." },
  password: { required: "Enter a password.", min: "Use at least 6 characters." },
};

function fieldText(name, tag) {
  return FIELD_TEXT[name]?.[tag] || `This field is not accepted (${tag}).`;
}

function input(props) {
  return h("input", { autocapitalize: "none", spellcheck: "false", ...props });
}

export function createLogin({ onLoggedIn }) {
  const note = h("p", { class: "note", role: "status" });

  // Log in.
  const loginHeading = h("h2", { id: uid("login-heading") }, "Log in");
  const loginUser = field("User name", input({ name: "username", autocomplete: "username" }));
  const loginPassword = field("Password", input({ name: "password", type: "password", autocomplete: "current-password" }));
  const keep = h("input", { type: "checkbox", name: "keep", id: uid("keep") });
  const loginMessage = h("p", { class: "form-message", role: "alert" });
  const loginButton = h("button", { type: "submit", class: "primary" }, "Log in");
  const loginForm = h(
    "form",
    { class: "card", "aria-labelledby": loginHeading.id, novalidate: true },
    loginHeading,
    loginUser.element,
    loginPassword.element,
    h("div", { class: "check" }, keep, h("label", { for: keep.id }, "Keep me logged in")),
    loginMessage,
    loginButton,
  );

  // Create an account.
  const registerHeading = h("h2", { id: uid("register-heading") }, "Create an account");
  const registerFields = {
    username: field("User name", input({ name: "username", autocomplete: "username" })),
    email: field("E-mail address", input({ name: "email", type: "email", autocomplete: "email" })),
    password: field("Password", input({ name: "password", type: "password", autocomplete: "new-password" }), {
      hint: "At least 6 characters.",
    }),
  };
  const registerMessage = h("p", { class: "form-message", role: "alert" });
  const registerButton = h("button", { type: "submit" }, "Create account");
  const registerForm = h(
    "form",
    { class: "card", "aria-labelledby": registerHeading.id, novalidate: true },
    registerHeading,
    registerFields.username.element,
    registerFields.email.element,
    registerFields.password.element,
    registerMessage,
    registerButton,
  );

  const element = h(
    "section",
    { class: "login-view", "aria-label": "Welcome" },
    h("header", { class: "brand" }, h("h1", {}, "Mirabend"), h("p", {}, "The shared library of scores")),
    note,
    h("div", { class: "login-forms" }, loginForm, registerForm),
  );

  loginForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    loginMessage.textContent = "";
    note.textContent = "";
    loginButton.disabled = true;
    try {
      const username = loginUser.control.value;
      const token = await api.login(username, loginPassword.control.value);
      if (!session.start(token, username, keep.checked)) throw new api.ApiError(500, "The server sent a token this page cannot read.");
      loginPassword.control.value = "";
      onLoggedIn();
    } catch (err) {
      loginMessage.textContent = err.fields ? "Enter your user name and password." : err.message;
      loginUser.say(err.fields?.username ? fieldText("username", err.fields.username) : "");
      loginPassword.say(err.fields?.password ? fieldText("password", err.fields.password) : "");
    } finally {
      loginButton.disabled = false;
    }
  });

  registerForm.addEventListener("submit", async (e) => {
    e.preventDefault();
    registerMessage.textContent = "";
    for (const f of Object.values(registerFields)) f.say("");
    registerButton.disabled = true;
    const username = registerFields.username.control.value;
    try {
      await api.register(username, registerFields.email.control.value, registerFields.password.control.value);
      registerForm.reset();
      loginUser.control.value = username;
      loginPassword.control.focus();
      note.textContent = `Account created for ${username}. Log in with it now.`;
    } catch (err) {
      if (err.fields) {
        for (const [name, tag] of Object.entries(err.fields)) registerFields[name]?.say(fieldText(name, tag));
        registerMessage.textContent = "Please correct the fields marked above.";
      } else {
        registerMessage.textContent = err.message;
      }
    } finally {
      registerButton.disabled = false;
    }
  });

  return {
    element,
    show(text) {
      note.textContent = text || "";
      loginMessage.textContent = "";
      // Whoever logs in next on this device decides again.
      keep.checked = false;
      loginUser.control.focus();
    },
  };
}
